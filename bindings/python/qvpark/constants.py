"""The constants of qvpark.h."""

MAX_CAMERAS = 200
IMAGE_MAX = 1047552
IDLE_LIMIT_S = 60

# naming modes (set_naming)
NAME_BY_IP = 1
NAME_BY_ID = 2

# log levels and senders (save_log)
LOG_FATAL, LOG_ERROR, LOG_WARN, LOG_INFO, LOG_DEBUG, LOG_TRACE, LOG_ALL = range(1, 8)
SENDER_SERVER = 1
SENDER_CLIENT = 2
SENDER_LED = 4
SENDER_ALL = SENDER_SERVER | SENDER_CLIENT | SENDER_LED

# camera link states (CameraStats.link_state)
LINK_CONNECTED = 0
LINK_ONLINE = 1
LINK_REFUSED = 2

# white-list import states
WL_NONE = 0
WL_STARTED = 1
WL_SENDING = 2
WL_REFUSED = 3
WL_DONE = 4
WL_FAILED = 5

# plate colour codes
PLATE_WHITE = 1
PLATE_BLACK = 2
PLATE_BLUE = 3
PLATE_YELLOW = 4
PLATE_GREEN = 5

# results beyond the shared scheme (-1 argument, -2 no such online camera,
# -3 packet not built)
ERR_RUNNING = -6
ERR_IN_CALLBACK = -7
ERR_THREAD = -8
ERR_SEND = -10
ERR_ENCODING = -11

# link events
EVENT_ONLINE = 1
EVENT_OFFLINE = 2
EVENT_REFUSED = 3

REASON_HANDSHAKE = 0
REASON_CLOSED = 1
REASON_SILENT = 2
REASON_TAKEN_OVER = 3
REASON_SEND_FAILED = 4
REASON_SERVER_STOPPED = 5
REASON_DUPLICATE = 6
REASON_LIMIT = 7
REASON_HANDSHAKE_TIMEOUT = 8
REASON_VERSION = 9
REASON_NOT_ALLOWED = 10

# text encodings of the library
TEXT_GB2312 = 0
TEXT_UTF8 = 1

EVENT_NAMES = {EVENT_ONLINE: "online", EVENT_OFFLINE: "offline",
               EVENT_REFUSED: "refused"}
REASON_NAMES = {
    REASON_HANDSHAKE: "handshake", REASON_CLOSED: "closed",
    REASON_SILENT: "silent", REASON_TAKEN_OVER: "taken over",
    REASON_SEND_FAILED: "send failed", REASON_SERVER_STOPPED: "server stopped",
    REASON_DUPLICATE: "duplicate", REASON_LIMIT: "limit",
    REASON_HANDSHAKE_TIMEOUT: "handshake time-out", REASON_VERSION: "version",
    REASON_NOT_ALLOWED: "not allowed",
}
