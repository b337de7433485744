// Library-wide state shared by the exported functions: whether QXInitAPI has
// run and QXShutdownAPI has not. Defined in api/QXLibrary.cpp.
#ifndef QUORVEX_LIBRARY_H
#define QUORVEX_LIBRARY_H

bool IsAPIInitialised();

#endif
