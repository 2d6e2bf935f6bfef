#include "rotating_log_writer.h"
