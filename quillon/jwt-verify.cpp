// jwt-verify.cpp: (filled in by its issue)
#include "jwt-private.h"
