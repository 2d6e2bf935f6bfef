#include "console_user.h"
