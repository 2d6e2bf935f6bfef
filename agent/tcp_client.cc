#include "tcp_client.h"
