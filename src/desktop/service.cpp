// The desktop-integration operations declared in service.h each live in a
// file of their own beside this one; the attachment picker lives in
// src/attachments.
#include "desktop/service.h"
