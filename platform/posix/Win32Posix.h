// The Win32 subset of the project over POSIX: types, constants and the
// kernel32, user32, advapi32 and run-time functions the code uses, with Win32
// signatures, error numbers and semantics. Implemented in libqvwin32.
#pragma once

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "platform/WideChar.h"

// Lets code written to Win32 names build on POSIX. Integer types of fixed width come first, then
// the structures and constants built on them, then the functions that take them. Functions inside
// the extern "C" block have C linkage, while the 16-bit string functions after it are C++
// overloads that WideChar arguments select. Files, mutexes and heaps travel as untyped handles, so
// callers keep track of which kind they hold. QVWIN32_API keeps a marked function exported even
// when the library is built with hidden visibility.
#define QVWIN32_API __attribute__((visibility("default")))

// ---------------------------------------------------------------------------
// Types

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
// Fixed at 32 bits: unsigned long, the Windows base type, is 64 bits wide on LP64 systems and
// would change structure layouts and wrap-around.
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef unsigned int UINT;
typedef int INT;
typedef char CHAR;
// The compiler cannot tell a file from a mutex or a heap here, so callers must match each handle
// to its calls: CloseHandle for files and mutexes, HeapDestroy for created heaps.
typedef void* HANDLE;
// A distinct pointer type, so in C++ a plain HANDLE does not convert to a module without a cast.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef void* LPVOID;
typedef void* PVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef BYTE* LPBYTE;
typedef BOOL* LPBOOL;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef LONG* LPLONG;
typedef LONG* PLONG;
typedef intptr_t INT_PTR;
typedef uintptr_t UINT_PTR;
// As wide as a pointer, unlike ULONG and DWORD, which would cut off the upper half of a 64-bit
// address.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t SIZE_T;
// Cast to the function's real signature before calling; a call through a mismatched type is
// undefined.
typedef INT_PTR (*FARPROC)(void);
typedef void* PSID;
typedef void* PSECURITY_DESCRIPTOR;

// Only the header of a list: the entries follow it in the same buffer, and AclSize counts header
// and entries together, so a list cannot exceed 65535 bytes.
typedef struct _ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
} ACL, *PACL;

typedef struct _SID_IDENTIFIER_AUTHORITY {
  // Most significant byte first, so authority 1 has its 1 in the last byte.
  BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

// Absolute form: the pointers refer to the owner, group and lists elsewhere.
typedef struct _SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  WORD Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  // Null grants everyone access when SE_DACL_PRESENT is set in Control; a list without entries
  // denies everyone instead.
  PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

typedef struct _SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct _OSVERSIONINFOA {
  // The caller sets this to sizeof(OSVERSIONINFOA) before calling GetVersionExA.
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;

// A recursive lock, as Win32's critical section is.
typedef struct _RTL_CRITICAL_SECTION {
  // Must stay at one address from InitializeCriticalSection to DeleteCriticalSection, because a
  // copy of a pthread mutex is not a usable lock.
  pthread_mutex_t Mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION, *PCRITICAL_SECTION;

// ---------------------------------------------------------------------------
// Basic constants

#define WINAPI
// Test a BOOL against FALSE rather than TRUE, since any nonzero value means success.
#define TRUE 1
#define FALSE 0
#define INFINITE 0xFFFFFFFFu
// CreateFileA fails with this value but CreateMutexA fails with null, so one check cannot serve
// both.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
// Also the low half of some valid positions, such as 0x1FFFFFFFF; when the high half is in use,
// GetLastError tells the two apart.
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_FILE_ATTRIBUTES ((DWORD)0xFFFFFFFF)
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
#define MAX_PATH 260

#define WAIT_OBJECT_0 ((DWORD)0x00000000)
// The wait did succeed and the caller owns the mutex, but its last owner ended without releasing
// it, so the guarded data may be half changed.
#define WAIT_ABANDONED ((DWORD)0x00000080)
#define WAIT_TIMEOUT ((DWORD)0x00000102)
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

// Win32 error numbers.
#define ERROR_SUCCESS 0L
// The L suffix makes these numbers signed, yet comparing them with a DWORD is exact because they
// are small and not negative.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
// CreateMutexA also sets this on success, when the name already existed and the returned handle
// refers to that mutex.
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_TIMEOUT 1460L

// Access rights and file creation.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
// Without write access, append access alone makes every write go to the end.
#define FILE_APPEND_DATA 0x0004u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#define SYNCHRONIZE 0x00100000u
// Includes the SYNCHRONIZE bit, 0x00100000, which a handle needs before it can be waited on.
#define MUTEX_ALL_ACCESS 0x001F0001u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

// Exclusive choices, not bits: CREATE_NEW | CREATE_ALWAYS is 1 | 2 = 3, which selects
// OPEN_EXISTING.
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u

// The top four flags have the same values as the GENERIC_ rights, so swapping the access and flags
// arguments of CreateFileA compiles without complaint.
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u

// Heaps.
#define HEAP_NO_SERIALIZE 0x00000001u
#define HEAP_GENERATE_EXCEPTIONS 0x00000004u
#define HEAP_ZERO_MEMORY 0x00000008u

// Code pages. The ANSI code page of this layer is UTF-8.
#define CP_ACP 0u
#define CP_OEMCP 1u
#define CP_UTF8 65001u
#define MB_PRECOMPOSED 0x00000001u
#define MB_ERR_INVALID_CHARS 0x00000008u
#define WC_COMPOSITECHECK 0x00000200u
#define WC_ERR_INVALID_CHARS 0x00000080u

// Security.
#define SECURITY_WORLD_SID_AUTHORITY {0, 0, 0, 0, 0, 1}
// Under the world authority this gives the SID S-1-1-0, which stands for everyone.
#define SECURITY_WORLD_RID 0x00000000u
#define ACL_REVISION 2
#define SECURITY_DESCRIPTOR_REVISION 1
// Depends on pointer size: 40 bytes with 8-byte pointers (4, 4 of padding, then 32), 20 with
// 4-byte ones. Size buffers with this macro, not a fixed number.
#define SECURITY_DESCRIPTOR_MIN_LENGTH ((DWORD)sizeof(SECURITY_DESCRIPTOR))
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SID_REVISION 1
// A SID may hold this many, but AllocateAndInitializeSid has parameters for eight.
#define SID_MAX_SUB_AUTHORITIES 15

typedef struct _ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  // Counts the whole entry, SID included; adding it to the entry's address gives the next entry.
  WORD AceSize;
} ACE_HEADER;

// The SID follows the mask, starting at SidStart.
typedef struct _ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  DWORD Mask;
  // The first four bytes of the SID, so a size calculation must not count them twice. For a
  // 12-byte SID the entry takes 12 - 4 + 12 = 20 bytes, and a list holding it alone takes 8 + 20 =
  // 28.
  DWORD SidStart;
} ACCESS_ALLOWED_ACE;

// Versions. This layer reports itself as no Windows platform at all.
#define VER_PLATFORM_WIN32s 0u
#define VER_PLATFORM_WIN32_WINDOWS 1u
#define VER_PLATFORM_WIN32_NT 2u
// Outside 0 to 2, so equality tests for a Windows platform fail; a test such as >=
// VER_PLATFORM_WIN32_NT would still pass.
#define VER_PLATFORM_POSIX 0x100u

// DLL entry reasons.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

// ---------------------------------------------------------------------------
// kernel32, user32, advapi32

#ifdef __cplusplus
extern "C" {
#endif

QVWIN32_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
QVWIN32_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);
QVWIN32_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
QVWIN32_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
// Returns at once. A thread that already holds the lock gets it again and owes one more
// LeaveCriticalSection.
QVWIN32_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);

QVWIN32_API LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value);
// Returns the new value, whereas InterlockedExchange and InterlockedExchangeAdd return the old
// one.
QVWIN32_API LONG WINAPI InterlockedIncrement(LONG volatile* addend);
// To see a count reach zero, test the returned value: another thread may change the variable
// before it is read again.
QVWIN32_API LONG WINAPI InterlockedDecrement(LONG volatile* addend);
// Returns the value found at the destination; the exchange took place only if that equals
// comparand. Note that the new value comes before the expected one.
QVWIN32_API LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange,
                                                   LONG comparand);
QVWIN32_API LONG WINAPI InterlockedExchangeAdd(LONG volatile* addend, LONG value);

// A maximumSize of zero asks for a heap that can grow.
QVWIN32_API HANDLE WINAPI HeapCreate(DWORD options, SIZE_T initialSize, SIZE_T maximumSize);
QVWIN32_API BOOL WINAPI HeapDestroy(HANDLE heap);
QVWIN32_API LPVOID WINAPI HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes);
// The heap must be the one HeapAlloc took the block from.
QVWIN32_API BOOL WINAPI HeapFree(HANDLE heap, DWORD flags, LPVOID memory);
QVWIN32_API SIZE_T WINAPI HeapSize(HANDLE heap, DWORD flags, LPCVOID memory);
QVWIN32_API HANDLE WINAPI GetProcessHeap(void);

QVWIN32_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                       LPCSTR name);
// Only the owning thread may release, once for each wait that gave it the mutex.
QVWIN32_API BOOL WINAPI ReleaseMutex(HANDLE mutex);
// Zero milliseconds tests the state without blocking, and INFINITE never times out.
QVWIN32_API DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
QVWIN32_API BOOL WINAPI CloseHandle(HANDLE handle);

QVWIN32_API BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA info);

QVWIN32_API HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode,
                                      LPSECURITY_ATTRIBUTES attributes, DWORD creationDisposition,
                                      DWORD flagsAndAttributes, HANDLE templateFile);
// The overlapped argument is not supported and must be null.
QVWIN32_API BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite,
                                  LPDWORD bytesWritten, LPVOID overlapped);
// At the end of a file this succeeds with *bytesRead set to 0, so a read loop must check the count
// as well as the result.
QVWIN32_API BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                                 LPVOID overlapped);
// With distanceHigh null, distance is a signed 32-bit offset. Otherwise the two form one 64-bit
// offset: 0x140000000 is passed as high 1 and low 0x40000000.
QVWIN32_API DWORD WINAPI SetFilePointer(HANDLE file, LONG distance, PLONG distanceHigh,
                                        DWORD moveMethod);
QVWIN32_API DWORD WINAPI GetFileSize(HANDLE file, LPDWORD fileSizeHigh);
QVWIN32_API BOOL WINAPI FlushFileBuffers(HANDLE file);
// Cuts or extends the file at the current position, so SetFilePointer comes first.
QVWIN32_API BOOL WINAPI SetEndOfFile(HANDLE file);
QVWIN32_API BOOL WINAPI DeleteFileA(LPCSTR fileName);
// FILE_TYPE_DISK for a regular file, FILE_TYPE_PIPE for a FIFO or socket,
// FILE_TYPE_CHAR for a device.
QVWIN32_API DWORD WINAPI GetFileType(HANDLE file);
QVWIN32_API DWORD WINAPI GetFileAttributesA(LPCSTR fileName);

// Kept per thread and overwritten by later calls; read it right after the failure, before any
// cleanup.
QVWIN32_API DWORD WINAPI GetLastError(void);
QVWIN32_API void WINAPI SetLastError(DWORD error);
QVWIN32_API DWORD WINAPI GetCurrentThreadId(void);
QVWIN32_API DWORD WINAPI GetCurrentProcessId(void);

QVWIN32_API void WINAPI OutputDebugStringA(LPCSTR text);

// A multiByteCount of -1 reads up to the NUL and counts it in the result; a wideCount of 0 writes
// nothing and returns the size needed.
QVWIN32_API int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte,
                                           int multiByteCount, WideChar* wide, int wideCount);
// For CP_UTF8 Win32 requires defaultChar and usedDefaultChar to be null.
QVWIN32_API int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, const WideChar* wide,
                                           int wideCount, LPSTR multiByte, int multiByteCount,
                                           LPCSTR defaultChar, LPBOOL usedDefaultChar);

QVWIN32_API BOOL WINAPI DisableThreadLibraryCalls(HMODULE module);
QVWIN32_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
QVWIN32_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
QVWIN32_API BOOL WINAPI FreeLibrary(HMODULE module);
// A null module names the main program.
QVWIN32_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);

QVWIN32_API void WINAPI Sleep(DWORD milliseconds);
// Wraps to zero after about 49.7 days. Unsigned subtraction still gives the elapsed time: from
// 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
QVWIN32_API DWORD WINAPI GetTickCount(void);

// user32. Output is limited to 1024 bytes, as in Win32.
QVWIN32_API int wsprintfA(LPSTR buffer, LPCSTR format, ...);
QVWIN32_API int wvsprintfA(LPSTR buffer, LPCSTR format, va_list args);

// advapi32
QVWIN32_API BOOL WINAPI AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority,
                                                 BYTE subAuthorityCount, DWORD subAuthority0,
                                                 DWORD subAuthority1, DWORD subAuthority2,
                                                 DWORD subAuthority3, DWORD subAuthority4,
                                                 DWORD subAuthority5, DWORD subAuthority6,
                                                 DWORD subAuthority7, PSID* sid);
// Pairs with AllocateAndInitializeSid, and returns null on success.
QVWIN32_API PVOID WINAPI FreeSid(PSID sid);
QVWIN32_API DWORD WINAPI GetLengthSid(PSID sid);
// Take destinationLength from GetLengthSid of the source, as a SID's size grows with its
// sub-authorities.
QVWIN32_API BOOL WINAPI CopySid(DWORD destinationLength, PSID destination, PSID source);
QVWIN32_API BOOL WINAPI EqualSid(PSID sid1, PSID sid2);
QVWIN32_API BOOL WINAPI IsValidSid(PSID sid);
// aclLength must cover the header and every entry to be added later, since adding an entry does
// not enlarge the buffer.
QVWIN32_API BOOL WINAPI InitializeAcl(PACL acl, DWORD aclLength, DWORD aclRevision);
QVWIN32_API BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD aceRevision, DWORD accessMask,
                                            PSID sid);
QVWIN32_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                     DWORD revision);
// Stores the dacl pointer without copying the list, so the list must outlive the descriptor.
QVWIN32_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor,
                                                  BOOL daclPresent, PACL dacl,
                                                  BOOL daclDefaulted);

// ---------------------------------------------------------------------------
// Run-time library (msvcrt names)

QVWIN32_API int _strcmpi(const char* left, const char* right);
QVWIN32_API int _stricmp(const char* left, const char* right);
QVWIN32_API int _strnicmp(const char* left, const char* right, size_t count);
QVWIN32_API char* _strupr(char* text);
QVWIN32_API char* _strlwr(char* text);
// The "code page" is UTF-8: only ASCII letters and digits are alphanumeric.
QVWIN32_API int _ismbcalnum(unsigned int character);
QVWIN32_API unsigned char* _mbscpy(unsigned char* destination, const unsigned char* source);
QVWIN32_API unsigned char* _mbscat(unsigned char* destination, const unsigned char* source);

// Returns the count written, or -1 when the text (without its NUL) does not fit
// in `count`; the NUL is written only when there is room for it.
QVWIN32_API int _vsnwprintf(WideChar* buffer, size_t count, const WideChar* format,
                            va_list args);
// With a count of 4, "abcd" returns 4 and has no NUL, while "abcde" returns -1; callers that need
// a terminator must add it themselves.
QVWIN32_API int _snwprintf(WideChar* buffer, size_t count, const WideChar* format, ...);
QVWIN32_API int _vsnprintf(char* buffer, size_t count, const char* format, va_list args);
QVWIN32_API int _snprintf(char* buffer, size_t count, const char* format, ...);

struct _timeb {
  time_t time;
  unsigned short millitm;
  short timezone;
  short dstflag;
};
QVWIN32_API void _ftime(struct _timeb* time);

#ifdef __cplusplus
}  // extern "C"

// 16-bit string functions. The C library's wchar_t versions are untouched.
QVWIN32_API size_t wcslen(const WideChar* text);
QVWIN32_API WideChar* wcscpy(WideChar* destination, const WideChar* source);
// Writes no NUL when the source has count or more units, and fills the rest with zeros when it is
// shorter.
QVWIN32_API WideChar* wcsncpy(WideChar* destination, const WideChar* source, size_t count);
QVWIN32_API WideChar* wcscat(WideChar* destination, const WideChar* source);
QVWIN32_API int wcscmp(const WideChar* left, const WideChar* right);
QVWIN32_API int wcsncmp(const WideChar* left, const WideChar* right, size_t count);
QVWIN32_API WideChar* wcschr(WideChar* text, WideChar character);
// The pair of overloads keeps constness: searching const text yields a const pointer.
QVWIN32_API const WideChar* wcschr(const WideChar* text, WideChar character);
#endif

// The byte layouts that callers and files rely on.
static_assert(sizeof(OSVERSIONINFOA) == 148, "OSVERSIONINFOA is 148 bytes");
static_assert(sizeof(ACL) == 8, "the ACL header is 8 bytes");
static_assert(sizeof(ACE_HEADER) == 4, "the ACE header is 4 bytes");
static_assert(sizeof(SID_IDENTIFIER_AUTHORITY) == 6, "an identifier authority is 6 bytes");
// Structure layouts and the unsigned tick and interlocked arithmetic depend on these widths.
static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2, "Win32 integer sizes");
