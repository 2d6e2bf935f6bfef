#include "logon_report.h"
