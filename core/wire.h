// The wire between the agent and the station, written once for both ends and for the tests'
// frames: the socket and the hello, the header in front of every request, the command numbers,
// and the sizes of frames, results and the records that answers carry. Constants only: each end
// reads and writes its own bytes, so that a fault in one end cannot hide a fault in the other.
#pragma once
#include <cstddef>
#include <cstdint>

// The agent connects to this abstract name (on a PC scoped per handset) and says hello first.
constexpr const char* AGENT_SOCKET_NAME = "eng_virelkan_sck";
constexpr const char AGENT_HELLO[] = "ImVirelkan";
constexpr size_t AGENT_HELLO_SIZE = sizeof AGENT_HELLO - 1;  // sent without its terminator

// The 8-byte header in front of every request; multi-byte fields little-endian.
struct DiagHeader {
    uint8_t reserved[4];  // the daemon's; never read
    uint8_t len[2];       // frame length as the sender states it
    uint8_t type;         // DIAG_TYPE_TEST for test frames
    uint8_t subtype;      // test command number
};
constexpr int DIAG_HEADER_SIZE = sizeof(DiagHeader);
constexpr size_t DIAG_LEN_OFFSET = 4;
constexpr size_t DIAG_TYPE_OFFSET = 6;
constexpr size_t DIAG_SUBTYPE_OFFSET = 7;
static_assert(DIAG_HEADER_SIZE == 8, "DiagHeader is 8 bytes on the wire");
static_assert(offsetof(DiagHeader, len) == DIAG_LEN_OFFSET && offsetof(DiagHeader, type) == DIAG_TYPE_OFFSET &&
                  offsetof(DiagHeader, subtype) == DIAG_SUBTYPE_OFFSET,
              "DiagHeader fields at their wire offsets");
constexpr uint8_t DIAG_TYPE_TEST = 0x38;

// A request frame, header included, is read into a block of this size; the answer is the
// result (little-endian, negative for a failure) and, when positive, that many response bytes.
constexpr int REQUEST_FRAME_MAX = 2048;
constexpr int RESULT_SIZE = 4;
constexpr int RESPONSE_AREA_SIZE = 2048;

// The test commands, the header's subtype.
constexpr uint8_t CMD_CORE = 0;  // version and trace
constexpr uint8_t CMD_KPD = 1;
constexpr uint8_t CMD_LCD = 2;
constexpr uint8_t CMD_CAMERA = 5;
constexpr uint8_t CMD_CAMERA_ALT = 6;  // the same test under its second number
constexpr uint8_t CMD_GPIO = 7;
constexpr uint8_t CMD_TCARD = 8;
constexpr uint8_t CMD_SIM = 9;
constexpr uint8_t CMD_AUDIO_IN = 10;
constexpr uint8_t CMD_AUDIO_OUT = 11;
constexpr uint8_t CMD_LKBV = 12;
constexpr uint8_t CMD_FM = 13;
constexpr uint8_t CMD_BT = 15;
constexpr uint8_t CMD_WIFI = 16;
constexpr uint8_t CMD_IIC = 17;
constexpr uint8_t CMD_CHARGER = 18;
constexpr uint8_t CMD_SENSOR = 21;
constexpr uint8_t CMD_GPS = 22;
constexpr uint32_t CMD_TABLE_SIZE = 32;

// Records in answers.
constexpr int KPD_READ_RSP_LEN = 6;  // one key event
constexpr int VERSION_TEXT_SIZE = 256;            // the version text, a terminator included
constexpr int WIFI_AP_REPORT_MAX = 10;            // access points in one list
constexpr int WIFI_LIST_RECORD_SIZE = 6;          // BSSID
constexpr int WIFI_LIST_LEVELS_RECORD_SIZE = 10;  // BSSID, then the level as 32-bit little-endian
