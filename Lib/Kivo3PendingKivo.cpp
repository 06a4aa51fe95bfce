#include "Lib/Kivo3PendingKivo.h"
