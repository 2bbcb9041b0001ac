/* A C client linked against the import library: it must build as C and
   find every function through the DLL. */
#include <stdio.h>
#include <windows.h>

#include "abm.h"

int main(void) {
  char temp[MAX_PATH];
  char dir[MAX_PATH + 40];
  char book[MAX_PATH + 60];
  char lock[MAX_PATH + 60];
  ABMInstance *instance = NULL;
  ABMViewHandle view;
  ABMItem *item;
  ABMGroupItem *group;
  int ok = 1;
  if (GetTempPathA(sizeof temp, temp) == 0) return 2;
  sprintf(dir, "%sabm-import-%lu", temp, (unsigned long)GetCurrentProcessId());
  sprintf(book, "%s\\ADDRBOOK.DAT", dir);
  sprintf(lock, "%s\\ADDRBOOK.LCK", dir);
  if (!CreateDirectoryA(dir, NULL)) return 2;

  ok &= ABMInitialize(&instance, dir) == 1;
  ok &= instance != NULL && ABMAddItem(instance, "Ann Berg", "ann", NULL) == 1;
  view = ABMInitView(instance, 0);
  ok &= view != NULL && ABMGetViewCount(view) == 1;
  item = ABMGetViewItem(view, 0);
  ok &= item != NULL && lstrcmpA(item->name, "Ann Berg") == 0 && item->sortWordOffset == 4;
  ABMFreeItem(item);
  ok &= ABMDeleteViewItem(view, 0) == 1 && ABMGetViewCount(view) == 0;
  ok &= ABMFreeView(view) == 1;
  group = ABMExpandGroup(instance, "none", 0);
  ok &= group == NULL;
  ABMFreeGroup(group);
  ok &= ABMTerminate(instance) == 1;

  DeleteFileA(book);
  DeleteFileA(lock); /* the writer lock's file stays after a change */
  RemoveDirectoryA(dir);
  printf("%s\n", ok ? "import library calls work" : "import library calls FAILED");
  return ok ? 0 : 1;
}
