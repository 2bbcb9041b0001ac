# Checks the include lines of a tree of sources against its layers, lowest
# first:
#   library (src/):  platform < memory < registry < frame < store < api
#   tool (tools/):   text < system < exchange < sync < cli < ui
# A file may include the public header and headers of its own layer or one
# below it, never one above.  Operating-system headers (any <....h>) are for
# the library's platform/ and the tool's system files (system/system_*.cpp)
# alone, and so is the platform's system-call table.  Of the library the
# tool includes only the interface it is given (api/internal.h and the
# headers beside it), from the rooms above system/ (text/ and system/ stand
# without the library).  The screen's library,
# ncurses (<curses.h>, and the <wchar.h> it stands on), is for ui/terminal.cpp
# alone.
#   cmake -DTREE=library|tool -DSOURCE=<directory> -DSCRATCH=<scratch directory>
#         -P check_layers.cmake
# Before the real tree, a scratch tree with one planted breach of each rule
# must be caught, so the check cannot pass by finding nothing to read.
cmake_minimum_required(VERSION 3.25)

if(TREE STREQUAL "library")
  set(ABM_LAYERS platform memory registry frame store api)
  set(ABM_STANDALONE)
  set(ABM_OS_FILES "^platform/")
  set(ABM_OS_PLACE "platform/")
  set(ABM_OS_ONLY "platform/system_calls.h")
  set(ABM_FOREIGN)
  set(ABM_SCREEN_FILE "^$")
  set(ABM_SCREEN_HEADERS)
elseif(TREE STREQUAL "tool")
  set(ABM_LAYERS text system exchange sync cli ui)
  set(ABM_STANDALONE text system)
  set(ABM_OS_FILES "^system/system_[^/]+\\.cpp$")
  set(ABM_OS_PLACE "system/system_*.cpp")
  set(ABM_OS_ONLY)
  set(ABM_FOREIGN "api/internal.h" "api/changes.h" "store/format.h")
  set(ABM_SCREEN_FILE "^ui/terminal\\.cpp$")
  set(ABM_SCREEN_HEADERS curses.h wchar.h)
else()
  message(FATAL_ERROR "usage: cmake -DTREE=library|tool -DSOURCE=<dir> -DSCRATCH=<dir> "
    "-P check_layers.cmake")
endif()

function(abm_check_tree root out)
  set(problems)
  file(GLOB_RECURSE files RELATIVE ${root} ${root}/*.h ${root}/*.cpp)
  foreach(file IN LISTS files)
    string(REGEX MATCH "^[^/]+" layer "${file}")
    list(FIND ABM_LAYERS "${layer}" rank)
    if(rank EQUAL -1)
      list(APPEND problems "${file}: not in a known layer")
      continue()
    endif()
    set(mayUseOs FALSE)
    if(file MATCHES "${ABM_OS_FILES}")
      set(mayUseOs TRUE)
    endif()
    file(STRINGS ${root}/${file} lines REGEX "^[ \t]*#[ \t]*include")
    foreach(line IN LISTS lines)
      if(line MATCHES "#[ \t]*include[ \t]*<([^>]+)>")
        set(header "${CMAKE_MATCH_1}")
        if(header IN_LIST ABM_SCREEN_HEADERS AND file MATCHES "${ABM_SCREEN_FILE}")
          continue()
        endif()
        if(header MATCHES "\\.h$" AND NOT mayUseOs)
          list(APPEND problems "${file}: system header <${header}> outside ${ABM_OS_PLACE}")
        endif()
        continue()
      endif()
      if(NOT line MATCHES "#[ \t]*include[ \t]*\"([^\"]+)\"")
        continue()
      endif()
      set(header "${CMAKE_MATCH_1}")
      if(header STREQUAL "abm.h")
        continue()
      endif()
      if(header IN_LIST ABM_OS_ONLY AND NOT mayUseOs)
        list(APPEND problems "${file}: includes ${header}, which is for ${ABM_OS_PLACE} alone")
      endif()
      if(header IN_LIST ABM_FOREIGN)
        if(layer IN_LIST ABM_STANDALONE)
          list(APPEND problems "${file}: includes ${header}, which ${layer}/ stands without")
        endif()
        continue()
      endif()
      string(REGEX MATCH "^[^/]+" target "${header}")
      list(FIND ABM_LAYERS "${target}" targetRank)
      if(NOT header MATCHES "/" OR targetRank EQUAL -1)
        list(APPEND problems "${file}: includes \"${header}\", which names no layer nor a header given to it")
      elseif(targetRank GREATER rank)
        list(APPEND problems "${file}: includes ${header}, a layer above ${layer}/")
      endif()
    endforeach()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

if(NOT SOURCE OR NOT SCRATCH)
  message(FATAL_ERROR "usage: cmake -DTREE=library|tool -DSOURCE=<dir> -DSCRATCH=<dir> "
    "-P check_layers.cmake")
endif()

# One breach of each rule, and includes that break none.
set(planted ${SCRATCH}/planted-${TREE})
file(REMOVE_RECURSE ${planted})
if(TREE STREQUAL "library")
  file(WRITE ${planted}/platform/posix.cpp "#include <unistd.h>\n#include \"frame/frame.h\"\n")
  file(WRITE ${planted}/store/book.cpp
    "#include <fcntl.h>\n#include \"platform/system_calls.h\"\n#include \"memory/memory.h\"\n")
  file(WRITE ${planted}/api/views.cpp "#include <cstring>\n#include \"api/api.h\"\n")
  set(expected 3)
else()
  file(WRITE ${planted}/system/system_posix.cpp
    "#include <unistd.h>\n#include \"text/text.h\"\n#include \"exchange/entry.h\"\n")
  file(WRITE ${planted}/text/text.cpp
    "#include <cstdio>\n#include \"api/internal.h\"\n#include \"system/system.h\"\n")
  file(WRITE ${planted}/system/terminal.cpp "#include \"text/text.h\"\n#include \"store/format.h\"\n")
  file(WRITE ${planted}/exchange/writers.cpp
    "#include <string>\n#include \"api/internal.h\"\n#include \"sync/sync.h\"\n")
  file(WRITE ${planted}/sync/sync_state.cpp
    "#include <fcntl.h>\n#include \"exchange/entry.h\"\n#include \"store/book.h\"\n")
  file(WRITE ${planted}/cli/main.cpp
    "#include \"abm.h\"\n#include \"api/changes.h\"\n#include \"sync/sync.h\"\n")
  file(WRITE ${planted}/cli.h "#include \"cli/shared.h\"\n")
  file(WRITE ${planted}/cli/book.cpp "#include \"cli/shared.h\"\n#include \"ui/terminal.h\"\n")
  file(WRITE ${planted}/ui/terminal.cpp
    "#include <curses.h>\n#include <wchar.h>\n#include <unistd.h>\n#include \"cli/shared.h\"\n")
  file(WRITE ${planted}/ui/ui.cpp "#include <curses.h>\n#include \"ui/terminal.h\"\n")
  set(expected 11)
endif()
abm_check_tree(${planted} caught)
list(LENGTH caught count)
if(NOT count EQUAL expected)
  string(REPLACE ";" "\n" report "${caught}")
  message(FATAL_ERROR "the check caught ${count} of ${expected} planted breaches:\n${report}")
endif()

abm_check_tree(${SOURCE} problems)
file(GLOB_RECURSE checked ${SOURCE}/*.h ${SOURCE}/*.cpp)
list(LENGTH checked checkedCount)
if(checkedCount LESS 10)
  message(FATAL_ERROR "only ${checkedCount} files found under ${SOURCE}")
endif()
if(problems)
  string(REPLACE ";" "\n" report "${problems}")
  message(FATAL_ERROR "includes against the layers:\n${report}")
endif()
message(STATUS "${checkedCount} files, every include points down the layers")
