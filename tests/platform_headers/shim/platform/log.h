// For the platform header check: the platform's log, and ours beside it in a namespace of its
// own (the priorities are an enum in both): the C functions are the same functions and must
// agree, and each priority must have the platform's value.
#pragma once
#include <cstdarg>

#include <android/log.h>

namespace ours {
#include "../../../../platform/log.h"
}

static_assert(int(ours::ANDROID_LOG_VERBOSE) == int(ANDROID_LOG_VERBOSE), "log priority");
static_assert(int(ours::ANDROID_LOG_DEBUG) == int(ANDROID_LOG_DEBUG), "log priority");
static_assert(int(ours::ANDROID_LOG_INFO) == int(ANDROID_LOG_INFO), "log priority");
static_assert(int(ours::ANDROID_LOG_WARN) == int(ANDROID_LOG_WARN), "log priority");
static_assert(int(ours::ANDROID_LOG_ERROR) == int(ANDROID_LOG_ERROR), "log priority");
static_assert(int(ours::ANDROID_LOG_FATAL) == int(ANDROID_LOG_FATAL), "log priority");
