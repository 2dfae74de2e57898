#pragma once
// Where mirt::Mutex used to live; new code includes common/sync/mutex.h.
#include "common/sync/mutex.h"
