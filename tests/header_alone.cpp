// Compiles the exported header as the first and only include.
#include "QuorvexServerAPI.h"

static_assert(sizeof(_QXSTREAM_UPDATE) == 4662, "the exported header is self-contained");
