// The message convention of the agent: every message to the system log, and to the trace file
// while tracing is on; plus the capture of the whole system log.
#pragma once
#include <atomic>

#include "platform/log.h"

#define VIRELKAN_TAG "Virelkan"

// 1 while the trace file is written; switched by command 0.
extern std::atomic<int> traceEnabled;

void dbgMsg2File(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void logcatCapture(const char* path);

// For tests: tracing off and the trace file closed, as at process start.
void traceReset_for_testing();

// Where the process entry captures the system log.
#define LOGCAT_CAPTURE_PATH "/data/logcat.log"

// One macro per level: system log first, then the trace file with the level's letter.
// Warnings reach the system log at error priority; priority 5 is never used.
#define LOGD(fmt, ...)                                                            \
    do {                                                                          \
        __android_log_print(ANDROID_LOG_DEBUG, VIRELKAN_TAG, fmt, ##__VA_ARGS__); \
        dbgMsg2File("D " fmt, ##__VA_ARGS__);                                     \
    } while (0)
#define LOGI(fmt, ...)                                                           \
    do {                                                                         \
        __android_log_print(ANDROID_LOG_INFO, VIRELKAN_TAG, fmt, ##__VA_ARGS__); \
        dbgMsg2File(fmt, ##__VA_ARGS__);                                         \
    } while (0)
#define LOGW(fmt, ...)                                                            \
    do {                                                                          \
        __android_log_print(ANDROID_LOG_ERROR, VIRELKAN_TAG, fmt, ##__VA_ARGS__); \
        dbgMsg2File("W " fmt, ##__VA_ARGS__);                                     \
    } while (0)
#define LOGE(fmt, ...)                                                            \
    do {                                                                          \
        __android_log_print(ANDROID_LOG_ERROR, VIRELKAN_TAG, fmt, ##__VA_ARGS__); \
        dbgMsg2File("E " fmt, ##__VA_ARGS__);                                     \
    } while (0)
// An assertion only reports, to the system log alone; execution goes on. AT_ASSERT_LINE names a
// fixed line: the one a handset's logs have always named for it, wherever the code now stands.
#define AT_ASSERT_LINE(cond, line)                                                            \
    do {                                                                                      \
        if (!(cond))                                                                          \
            __android_log_print(ANDROID_LOG_ERROR, VIRELKAN_TAG,                              \
                                "!!!!!!!! %s(), line: %d Asserted !!!!!!!!\n", __func__, line); \
    } while (0)
#define AT_ASSERT(cond) AT_ASSERT_LINE(cond, __LINE__)
#define FUN_ENTER() LOGI("[ %s ++ ]\n", __func__)
#define FUN_EXIT() LOGI("[ %s -- ]\n", __func__)
