// Which sanitizer a translation unit is built with, the same way under GCC and clang: GCC
// defines __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang answers __has_feature.
//
//   #if QM_ADDRESS_SANITIZER || QM_THREAD_SANITIZER
//     GTEST_SKIP() << "the sanitizer's allocator reports the request itself";
//   #endif

#ifndef BASE_SANITIZERS_H_
#define BASE_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define QM_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QM_ADDRESS_SANITIZER
#define QM_ADDRESS_SANITIZER 0
#endif

#if defined(__SANITIZE_THREAD__)
#define QM_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QM_THREAD_SANITIZER 1
#endif
#endif
#ifndef QM_THREAD_SANITIZER
#define QM_THREAD_SANITIZER 0
#endif

#endif  // BASE_SANITIZERS_H_
