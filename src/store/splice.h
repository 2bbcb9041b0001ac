// Saving a small change without encoding the whole list again.  The new
// file is the remembered image with the added entries' bytes put in, the
// deleted ones' taken out, and the ID words and member words behind those
// places moved by as many places as the entries shifted: runs of unchanged
// entries are copied, not walked.
//
// A plan follows the changes as they are staged.  It sees the new list as a
// row of pieces, each either a run of the old image's entries (by their
// 1-based positions in it) or one entry to encode from memory: an addition,
// or a person whose texts were replaced.  It gives up, and the save encodes
// the list whole, on what it cannot follow (member lists, new IDs for
// entries sharing one, a replaced group) and when the pieces outgrow it: a
// bulk change set is saved whole anyway.
//
// Only an image that is exactly what encoding the list gives can be
// spliced (ABMBook::imageExact), and the spliced image is exactly that too.
// Entries keep their IDs in memory across a spliced save, while the file
// numbers them by position: members name entries by ID, so both agree on
// which entry a member is, and the next full save numbers the list anew.
#pragma once

#include <cstdint>

struct ABMBook;
struct ABMEntry;
struct BookImage;

struct SplicePiece {
  ABMEntry *entry;  // an entry to encode; null for a run of the old image
  uint16_t first;   // a run: the old positions first .. first + count - 1
  uint16_t count;   // 1 for an entry
  uint16_t was;     // an entry that stood in the old image: its old position; else 0
};

constexpr unsigned kMaxSplicePieces = 24;

struct SplicePlan {
  int32_t usable;  // nonzero while the pieces say what the list is
  uint16_t pieceCount;
  SplicePiece pieces[kMaxSplicePieces];
};

// The plan of a book with no change yet: one run of all its entries, when
// its image can be spliced.
void SpliceBegin(SplicePlan *plan, const ABMBook *book);
// `entry` now stands at the 0-based `position` of the list; `was` is its
// old position when it stood in the old image (a replaced person).
void SpliceInsert(SplicePlan *plan, uint32_t position, ABMEntry *entry, uint16_t was = 0);
// The entry at the 0-based `position` left the list; returns its old
// position, or 0 for an entry the changes added.
uint16_t SpliceRemove(SplicePlan *plan, uint32_t position);
// A change the plan cannot follow: the save encodes the list whole.
void SpliceGiveUp(SplicePlan *plan);

enum SpliceResult {
  kSpliced,
  kSpliceNoMemory,
  kSpliceUnfit,  // the plan and the image disagree, or an entry cannot be spliced
};
// The new image of the book's list into `into`, from its remembered image
// and the plan.
// The entry lengths the splices learn are kept with the book
// (ABMBook::lengths) and go with its list.
SpliceResult SpliceImage(ABMBook *book, const SplicePlan *plan, BookImage *into);
void ForgetImageLengths(ABMBook *book);
#ifdef ABM_TESTING
// How many splices went by the lengths the splice before learnt.
long SplicesWithKnownLengths();
#endif
