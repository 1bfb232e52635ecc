// Build-target facts that the rest of the tree needs without naming a platform:
// symbol export and import, the member-call convention of operation tables, and
// which C++ ABI the compiler speaks.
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

// 1 under a compiler of the Microsoft C++ ABI (Microsoft's own, or clang for an
// *-windows-msvc target): a virtual destructor takes one table slot there, the
// deleting destructor with its flags argument, where the Itanium ABI of GCC and
// of clang elsewhere gives it two slots without flags.
#if defined(_MSC_VER)
#define QV_MICROSOFT_CXX_ABI 1
#else
#define QV_MICROSOFT_CXX_ABI 0
#endif
