// Visibility of the host-service names that the plug-in and hosts link against.
#pragma once

#if defined(__GNUC__)
#define KXPLATFORM_API __attribute__((visibility("default")))
#else
#define KXPLATFORM_API
#endif
