// Every module's internal interface, for the sources that use several.
// Each header below is one module's (its first line names the source).
// Nothing here is exported: the build uses hidden visibility and only
// QV_API symbols of include/qvpark.h reach the dynamic symbol table.
#ifndef QVPARK_INTERNAL_H
#define QVPARK_INTERNAL_H

#include "server/CameraTable.h"
#include "protocol/Codec.h"
#include "protocol/CodecKernels.h"
#include "protocol/FrameScanner.h"
#include "protocol/FrameDispatch.h"
#include "protocol/FrameSend.h"
#include "messages/MessageHandlers.h"
#include "commands/Settings.h"
#include "commands/CommandSend.h"
#include "whitelist/WhiteList.h"
#include "server/PassShare.h"
#include "server/WaitSpin.h"
#include "support/Retention.h"
#include "server/Server.h"
#include "server/TakeOver.h"
#include "server/LinkEvents.h"
#include "commands/Environment.h"
#include "support/TextEncoding.h"
#include "support/Clock.h"
#include "support/WriteLog.h"
#include "server/SendQueue.h"
#include "support/Console.h"
#include "support/OutputFailures.h"
#include "support/ThreadCancel.h"
#include "support/SystemError.h"
#include "server/CameraAllowList.h"
#include "whitelist/WorkDirectory.h"

#endif  // QVPARK_INTERNAL_H
