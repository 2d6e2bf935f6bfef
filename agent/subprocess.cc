#include "subprocess.h"
