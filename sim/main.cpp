// QuorvexSimService ADDRESS USERID PASSWORD APIKEY [UPDATES_PER_SECOND]:
// runs the simulated market-data service on ADDRESS port 443 for the one
// account given, until SIGINT or SIGTERM.
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "ApiKeyText.h"
#include "SimService.h"

namespace {

const char kUsage[] =
    "usage: QuorvexSimService ADDRESS USERID PASSWORD APIKEY [UPDATES_PER_SECOND]\n"
    "  ADDRESS   address to listen on (port 443)\n"
    "  USERID    user id the service accepts\n"
    "  PASSWORD  password the service accepts\n"
    "  APIKEY    API user id the service accepts: 32 hexadecimal digits\n"
    "  UPDATES_PER_SECOND  stream updates pushed per second on each connection\n"
    "            with subscriptions (default 20; 0 pushes none)\n";

const unsigned int kDefaultUpdatesPerSecond = 20;
const unsigned long kMaxUpdatesPerSecond = 10000000;

bool ParseRate(const char* text, unsigned int& rate) {
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > kMaxUpdatesPerSecond) return false;
    rate = static_cast<unsigned int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    sim::SimConfig config;
    config.streamUpdatesPerSecond = kDefaultUpdatesPerSecond;
    if ((argc != 5 && argc != 6) || !sim::ParseApiKey(argv[4], config.apiUserId) ||
        (argc == 6 && !ParseRate(argv[5], config.streamUpdatesPerSecond))) {
        std::fputs(kUsage, stderr);
        return 1;
    }
    config.address = argv[1];
    config.userId = argv[2];
    config.password = argv[3];
    config.recordPackets = false;  // runs for as long as it is wanted: keep no history

    // Every thread inherits the blocked signals; only sigwait below takes them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    sim::SimService service(config);
    if (!service.Start()) {
        std::fprintf(stderr, "QuorvexSimService: cannot listen on %s:%u\n", config.address.c_str(),
                     static_cast<unsigned int>(config.port));
        return 1;
    }
    std::printf("QuorvexSimService listening on %s:%u\n", config.address.c_str(),
                static_cast<unsigned int>(config.port));
    std::fflush(stdout);

    int received = 0;
    sigwait(&stopSignals, &received);
    service.Stop();
    return 0;
}
