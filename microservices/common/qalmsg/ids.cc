#include "microservices/common/qalmsg/ids.h"
