// The record of one HTTP request as the connection layer read it.
#ifndef QUORVEX_FEED_HTTP_INCOMING_THINGS_H
#define QUORVEX_FEED_HTTP_INCOMING_THINGS_H

#include <map>
#include <string>

// A std::map whose const lookup yields an empty value for an absent key, so
// request handlers can read optional fields without inserting into the record.
template <typename Key, typename Value>
class HttpConstMap : public std::map<Key, Value> {
public:
    using std::map<Key, Value>::operator[];

    const Value& operator[](const Key& key) const {
        static const Value kAbsent{};
        auto found = this->find(key);
        return found == this->end() ? kAbsent : found->second;
    }
};

struct HttpIncomingThings {
    std::string path;          // second word of the request line, query included
    std::string request_type;  // first word of the request line
    std::string content_type;
    std::string body;
    HttpConstMap<std::string, std::string> queries;  // URL-decoded, last value wins
    HttpConstMap<std::string, std::string> cookies;
    HttpConstMap<std::string, std::string> headers;  // by trimmed name, repeats joined by " "
    std::string foreign_ip;
    unsigned short foreign_port = 0;
    std::string local_ip;
    unsigned short local_port = 0;
};

#endif
