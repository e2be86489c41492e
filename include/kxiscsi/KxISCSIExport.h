// Visibility of the plug-in's exported names. Everything else is built hidden.
#pragma once

#if defined(__GNUC__)
#define KXISCSI_API __attribute__((visibility("default")))
#else
#define KXISCSI_API
#endif
