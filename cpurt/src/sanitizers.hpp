// Which sanitizer this build of cpurt runs under: CPURT_ASAN and CPURT_TSAN are 1 or 0.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define CPURT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CPURT_ASAN 1
#endif
#endif
#ifndef CPURT_ASAN
#define CPURT_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define CPURT_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CPURT_TSAN 1
#endif
#endif
#ifndef CPURT_TSAN
#define CPURT_TSAN 0
#endif
