#include "config/settings.h"

HostSettings settings;
