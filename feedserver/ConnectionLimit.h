// How many HTTP connections the program can hold: each open connection takes
// one file descriptor, so the open-file limit bounds them.
#ifndef QUORVEX_FEED_CONNECTION_LIMIT_H
#define QUORVEX_FEED_CONNECTION_LIMIT_H

// Raises the soft open-file limit of the process to its hard limit (a
// process may do so without privileges). Returns the soft limit in force
// afterwards.
unsigned long RaiseOpenFileLimit();

// The connections that fit in `openFiles` descriptors beside the program's
// own (standard streams, the service connection, the listener, the help
// file) and the connections being turned away past the limit: at most
// `wanted`, at least 1.
unsigned int ConnectionsWithinOpenFiles(unsigned int wanted, unsigned long openFiles);

#endif
