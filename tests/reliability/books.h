// Book files the reliability suites start from.
#pragma once

#include "support/book_writer.h"

namespace abmtest {

// Three persons in sorted order, numbered 1..3.
inline Bytes SortedPersonsBook() {
  return BuildBook({Person(1, "Ann Alpha", "ann@alpha", "first"), Person(2, "Bob Beta", "bob"),
                    Person(3, "Cy Gamma", "cy", "third")});
}

// Persons and groups as the store writes them: Team holds Ann Lee, the
// nested group Sub (which holds Bob Ray), an ID that names nothing and Ann
// Lee again.
inline Bytes GroupsBook() {
  return BuildBook({Person(1, "Ann Lee", "al", "note"), Person(2, "Bob Ray", "br"),
                    Group(3, "Sub", {2}), Group(4, "Team", {1, 3, 9, 1}, "the team"),
                    Person(5, "Jan van%Dijk", "jdijk")});
}

// GroupsBook as another program saved it after adding "Al Aaron" in front:
// every entry renumbered, the member that named nothing dropped.
inline Bytes GroupsBookSavedByAnother() {
  return BuildBook({Person(1, "Al Aaron", "aa"), Person(2, "Ann Lee", "al", "note"),
                    Person(3, "Bob Ray", "br"), Group(4, "Sub", {3}),
                    Group(5, "Team", {2, 4, 2}, "the team"), Person(6, "Jan van%Dijk", "jdijk")});
}

// SortedPersonsBook after another program deleted "Bob Beta".
inline Bytes SortedPersonsWithoutBob() {
  return BuildBook(
      {Person(1, "Ann Alpha", "ann@alpha", "first"), Person(2, "Cy Gamma", "cy", "third")});
}

// The same book in reverse order, with IDs that are not 1..N, so loading it
// takes the out-of-order path and saving it renumbers and remaps.
inline Bytes ShuffledGroupsBook() {
  return BuildBook({Person(50, "Jan van%Dijk", "jdijk"),
                    Group(40, "Team", {10, 30, 99, 10}, "the team"), Group(30, "Sub", {20}),
                    Person(20, "Bob Ray", "br"), Person(10, "Ann Lee", "al", "note")});
}

// Groups nested three deep, with a cycle (Outer -> Mid -> Inner -> Outer, and Outer
// names itself).
inline Bytes NestedCycleBook() {
  return BuildBook({Group(1, "Inner", {2, 5, 4}), Person(2, "Ann Lee", "al"),
                    Group(3, "Mid", {1, 2}), Group(4, "Outer", {3, 4}),
                    Person(5, "Zed Zulu", "zz")});
}

}  // namespace abmtest
