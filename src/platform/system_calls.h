// The system calls of the platform layer, reached through one table of
// function pointers per platform.  posix.cpp, slab.cpp and win32.cpp make
// every allocation, file and ordering call through g_systemCalls and never
// call the system directly, so a test can put its own version of any entry
// in place (failing the k-th allocation, shortening a read, recording every
// file operation of a save) while the shipped library carries nothing of it.
// Only platform/ and the tests include this header.
//
// Rules for a replacement:
//   - it has the signature and the results of the call it stands for,
//     errno (POSIX) or the last error (Windows) included, and it can pass
//     any call on to the entry it replaced, so replacements stack;
//   - it releases what it was given even when it reports failure (a close
//     that fails has still closed the descriptor);
//   - entries are read at every call, so a change takes effect at once; the
//     table has no lock, so change it only while no other thread is inside
//     the library, and put back what was there before, last in first out.
//
// POSIX entries are the plain POSIX calls.  Only open and fcntl differ from
// their declarations: open always takes the mode argument (0 where there is
// no O_CREAT) and fcntl a lock record, so that a replacement need not unpack
// a variable argument list.
// Heap blocks are malloc'd and free'd through the table; while malloc is the
// system's own, small memory-service blocks come from slabs (slab.cpp), and
// once it is replaced every block is one call of it, so a replacement sees
// each block the library takes.
#pragma once

#if defined(_WIN32)

#include <windows.h>

struct PlatSystemCalls {
  // Registry records, the pool record and working buffers: local memory.
  HLOCAL(WINAPI *LocalAlloc)(UINT flags, SIZE_T bytes);
  LPVOID(WINAPI *LocalLock)(HLOCAL memory);
  BOOL(WINAPI *LocalUnlock)(HLOCAL memory);
  HLOCAL(WINAPI *LocalFree)(HLOCAL memory);
  // Memory-service blocks: movable global memory, locked for life.
  HGLOBAL(WINAPI *GlobalAlloc)(UINT flags, SIZE_T bytes);
  LPVOID(WINAPI *GlobalLock)(HGLOBAL memory);
  HGLOBAL(WINAPI *GlobalHandle)(LPCVOID address);
  BOOL(WINAPI *GlobalUnlock)(HGLOBAL memory);
  HGLOBAL(WINAPI *GlobalFree)(HGLOBAL memory);
  // The book file, its temporary file and canonical directories.
  HANDLE(WINAPI *CreateFileA)
  (LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
   DWORD attributes, HANDLE pattern);
  BOOL(WINAPI *ReadFile)(HANDLE file, LPVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED);
  BOOL(WINAPI *WriteFile)
  (HANDLE file, LPCVOID buffer, DWORD bytes, LPDWORD done, LPOVERLAPPED overlapped);
  BOOL(WINAPI *FlushFileBuffers)(HANDLE file);
  BOOL(WINAPI *CloseHandle)(HANDLE object);
  BOOL(WINAPI *GetFileSizeEx)(HANDLE file, PLARGE_INTEGER size);
  DWORD(WINAPI *GetFileType)(HANDLE file);
  DWORD(WINAPI *GetFileAttributesA)(LPCSTR path);
  BOOL(WINAPI *MoveFileExA)(LPCSTR from, LPCSTR to, DWORD flags);
  BOOL(WINAPI *DeleteFileA)(LPCSTR path);
  // The change test's stamp, and the writer lock on ADDRBOOK.LCK.
  BOOL(WINAPI *GetFileInformationByHandle)(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info);
  BOOL(WINAPI *LockFileEx)
  (HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped);
  BOOL(WINAPI *UnlockFileEx)
  (HANDLE file, DWORD reserved, DWORD low, DWORD high, LPOVERLAPPED overlapped);
  char *(__cdecl *_fullpath)(char *out, const char *path, size_t capacity);
  // The names in a book's directory (leftovers of crashed saves).
  HANDLE(WINAPI *FindFirstFileA)(LPCSTR pattern, LPWIN32_FIND_DATAA found);
  BOOL(WINAPI *FindNextFileA)(HANDLE search, LPWIN32_FIND_DATAA found);
  BOOL(WINAPI *FindClose)(HANDLE search);
  // Whether the lock file is a link: its final path against its directory's.
  DWORD(WINAPI *GetFinalPathNameByHandleA)(HANDLE file, LPSTR path, DWORD capacity, DWORD flags);
  // The ordering of names: the portable collation of Windows-1252
  // (collation.cpp), as on the other build, whatever the ANSI code page.
  int (*compareNoCase)(const char *a, const char *b);
};

#else

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

struct PlatSystemCalls {
  // Registry records, working buffers, heap blocks and slabs.
  void *(*malloc)(size_t size);
  void *(*calloc)(size_t count, size_t size);
  void (*free)(void *address);
  // Files and directories: the book file, its temporary file, the lock file
  // (a range lock through fcntl, and flock), the directory flushed after a
  // rename or looked at for its identity, and the current directory.
  int (*open)(const char *path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void *buffer, size_t size);
  // A load reads the file into the image's blocks with one scattering read.
  ssize_t (*readv)(int fd, const struct iovec *parts, int count);
  ssize_t (*write)(int fd, const void *buffer, size_t size);
  // A save writes the image's blocks with one gathering write.
  ssize_t (*writev)(int fd, const struct iovec *parts, int count);
  int (*fsync)(int fd);
  int (*fstat)(int fd, struct stat *info);
  int (*stat)(const char *path, struct stat *info);
  int (*lstat)(const char *path, struct stat *info);
  int (*fchmod)(int fd, mode_t mode);
  int (*rename)(const char *from, const char *to);
  int (*unlink)(const char *path);
  char *(*getcwd)(char *buffer, size_t size);
  int (*fcntl)(int fd, int command, struct flock *range);
  int (*flock)(int fd, int operation);
  char *(*realpath)(const char *path, char *resolved);
  // The ticket counter in the lock file.
  ssize_t (*pread)(int fd, void *buffer, size_t size, off_t offset);
  ssize_t (*pwrite)(int fd, const void *buffer, size_t size, off_t offset);
  // The names in a book's directory: leftovers of crashed saves, and a book
  // file whose name differs only in letter case.
  DIR *(*opendir)(const char *path);
  struct dirent *(*readdir)(DIR *directory);
  int (*closedir)(DIR *directory);
  // The ordering of names: the portable collation of Windows-1252
  // (collation.cpp), as on the other build.
  int (*compareNoCase)(const char *a, const char *b);
};

#endif

extern PlatSystemCalls g_systemCalls;
