// Build-target facts that the rest of the tree needs without naming a platform:
// symbol export and import, and the member-call convention of operation tables.
#pragma once

#if defined(_WIN32)
#define QV_DLL_EXPORT __declspec(dllexport)
#define QV_DLL_IMPORT __declspec(dllimport)
#if defined(__i386__) || defined(_M_IX86)
#define QV_MEMBER_CALL __attribute__((thiscall))
#else
#define QV_MEMBER_CALL
#endif
#else
#define QV_DLL_EXPORT __attribute__((visibility("default")))
#define QV_DLL_IMPORT
// Itanium C++ ABI: a member function receives `this` as its first ordinary argument.
#define QV_MEMBER_CALL
#endif
