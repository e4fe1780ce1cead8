// The dispatch layer: serial queues, random-access I/O channels, data objects
// and semaphores, on a few threads of its own.
//
// Kept narrow on purpose, so that an adapter over a platform's own service of
// this kind could stand in for it. Every handle (Queue, Data, the shared_ptr
// of a Channel) is reference-counted: dropping the last one is the release.
#pragma once

#include "platform/dispatch/channel.h"
#include "platform/dispatch/data.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/semaphore.h"
#include "platform/dispatch/time.h"
