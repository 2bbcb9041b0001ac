/* A program that uses the installed library: adds a person to the book in
   the directory it is given and reads it back through a view. */
#include <abm.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  ABMInstance *instance = NULL;
  ABMViewHandle view;
  ABMItem *item;
  int ok;
  if (argc != 2 || !ABMInitialize(&instance, argv[1])) return 2;
  ok = ABMAddItem(instance, "Jan van%Dijk", "jdijk", NULL) == 1;
  view = ABMInitView(instance, 1);
  ok = ok && view != NULL && ABMGetViewCount(view) == 1;
  item = ok ? ABMGetViewItem(view, 0) : NULL;
  ok = ok && item != NULL && strcmp(item->name, "Jan van Dijk") == 0 && item->sortWordOffset == 4 &&
       strcmp(item->address, "jdijk") == 0;
  ABMFreeItem(item);
  ABMFreeView(view);
  ABMTerminate(instance);
  puts(ok ? "consumer: ok" : "consumer: FAILED");
  return ok ? 0 : 1;
}
