// abm sync's groups: categories that become groups, members merged one by
// one against the last sync, and the CATEGORIES and MEMBER lines that follow
// (docs/sync.md).
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "exchange/entry.h"
#include "exchange/formats.h"
#include "sync/planner.h"

namespace abmtool {

// The names, in book text, a group goes by in CATEGORIES this run: as the
// last sync left the cards (a rename that a run cut short left half done
// included), as the book had it, as the vdir has it, as it will be.
std::vector<std::string> GroupNames(const Planner &p, const Contact &group) {
  std::vector<std::string> names;
  auto add = [&](const std::string &stored) {
    std::string name = DisplayName(stored);
    if (!name.empty() && !Named(names, name)) names.push_back(name);
  };
  if (group.record) {
    for (const std::string &name : p.in.state.records[*group.record].names) {
      if (!name.empty() && !Named(names, name)) names.push_back(name);
    }
  }
  if (group.entry) add(p.in.entries[*group.entry].view.storedName);
  if (group.card && p.in.cards[*group.card].refusal.empty()) {
    add(p.in.cards[*group.card].view.view.storedName);
  }
  if (group.live) add(group.view.storedName);
  return names;
}

namespace {

// The categories of a contact's card as read, when it can be read.
const std::vector<std::string> *CategoriesOf(const Planner &p, const Contact &contact) {
  if (!contact.live || contact.frozen || !contact.card) return nullptr;
  const VdirCard &card = p.in.cards[*contact.card];
  return card.refusal.empty() ? &card.view.categories : nullptr;
}

void MakeCategoryGroup(Planner *p, const std::string &category) {
  BookView view;
  view.group = true;
  view.storedName = category;
  std::string uid = NameUid(category);
  std::string file = uid + ".vcf";
  if (p->fileNames.count(file) > 0) file = FreshFileName(p, &uid);
  p->fileNames.insert(file);
  size_t group = NewContact(p, file, uid, true);
  AddEntry(p, group, view);
  p->plan.contacts[group].target = NewCard(uid, view);
}

// Who is who among the contacts after the run, and which UIDs the vdir
// keeps a card of.
struct Lookup {
  std::map<std::string, size_t> byFile;
  std::map<std::string, size_t> byUid;
  std::set<std::string> uidsInVdir;
};

Lookup MakeLookup(const Planner &p) {
  Lookup lookup;
  for (size_t k = 0; k < p.plan.contacts.size(); ++k) {
    const Contact &contact = p.plan.contacts[k];
    if (!contact.live) continue;
    lookup.byFile[contact.file] = k;
    if (!contact.uid.empty()) lookup.byUid[contact.uid] = k;
  }
  for (size_t k = 0; k < p.in.cards.size(); ++k) {
    const Index &contact = p.cardContact[k];
    if (contact && p.plan.contacts[*contact].removeFile) continue;
    if (!p.in.cards[k].view.uid.empty()) lookup.uidsInVdir.insert(p.in.cards[k].view.uid);
  }
  return lookup;
}

std::vector<size_t> BaseMembers(const Planner &p, const Contact &group, const Lookup &lookup) {
  std::vector<size_t> base;
  if (!group.record) return base;
  for (const std::string &file : p.in.state.records[*group.record].members) {
    auto found = lookup.byFile.find(file);
    if (found != lookup.byFile.end()) base.push_back(found->second);
  }
  return base;
}

// The book's members, in the book's order.
std::vector<size_t> BookMembers(const Planner &p, const Contact &group) {
  std::vector<size_t> members;
  if (!group.entry || group.newEntry) return members;
  for (size_t member : p.in.entries[*group.entry].members) {
    const Index &contact = p.entryContact[member];
    if (contact && p.plan.contacts[*contact].live) members.push_back(*contact);
  }
  return members;
}

// The contacts the group's card lists in MEMBER lines, and the UIDs it
// lists of cards the book does not hold, kept while such a card is in the
// vdir.
std::set<size_t> CardMembers(const Planner &p, const Contact &group, const Lookup &lookup,
                             std::vector<std::string> *keptUids) {
  std::set<size_t> listed;
  for (const std::string &uid : p.in.cards[*group.card].view.members) {
    auto found = lookup.byUid.find(uid);
    if (found != lookup.byUid.end()) {
      listed.insert(found->second);
    } else if (lookup.uidsInVdir.count(uid)) {
      keptUids->push_back(uid);
    }
  }
  return listed;
}

// One voice on a membership: silent, or whether it lists the member.
struct Voice {
  bool speaks = false;
  bool lists = false;
};

MemberSide SideOf(Voice voice, bool base) {
  if (!voice.speaks) return MemberSide::kSilent;
  return voice.lists == base ? MemberSide::kUnchanged : MemberSide::kChanged;
}

// The vdir's two voices, the group's card and the member's CATEGORIES: a
// change of either is the vdir's change.
MemberSide VdirSideOf(Voice card, Voice categories, bool base) {
  MemberSide byCard = SideOf(card, base), byCategories = SideOf(categories, base);
  if (byCard == MemberSide::kChanged || byCategories == MemberSide::kChanged) {
    return MemberSide::kChanged;
  }
  if (byCard == MemberSide::kSilent && byCategories == MemberSide::kSilent) {
    return MemberSide::kSilent;
  }
  return MemberSide::kUnchanged;
}

// What each side says of the group's members, for MergeGroup.
struct GroupVoices {
  std::vector<size_t> base;  // as last synced, in order
  std::vector<size_t> book;  // in the book's order
  bool bookSpeaks = false;
  std::set<size_t> card;
  bool cardSpeaks = false;
  std::vector<std::string> keptUids;
  std::set<size_t> categorized;
  std::set<size_t> categoriesSpeak;  // members whose CATEGORIES say something
};

GroupVoices HearGroup(const Planner &p, const Contact &group, const Lookup &lookup) {
  GroupVoices voices;
  voices.base = BaseMembers(p, group, lookup);
  voices.book = BookMembers(p, group);
  voices.bookSpeaks = group.entry && !group.newEntry && !group.bookSilent;
  if (group.vdirSilent) return voices;
  if (group.card && p.in.cards[*group.card].view.view.group) {
    voices.cardSpeaks = true;
    voices.card = CardMembers(p, group, lookup, &voices.keptUids);
  }
  std::set<std::string> apart;
  if (group.record) {
    const std::vector<std::string> &files = p.in.state.records[*group.record].apart;
    apart.insert(files.begin(), files.end());
  }
  std::vector<std::string> names = GroupNames(p, group);
  for (size_t k = 0; k < p.plan.contacts.size(); ++k) {
    const std::vector<std::string> *categories = CategoriesOf(p, p.plan.contacts[k]);
    if (categories == nullptr || apart.count(p.plan.contacts[k].file)) continue;
    voices.categoriesSpeak.insert(k);
    for (const std::string &name : names) {
      if (Named(*categories, name)) voices.categorized.insert(k);
    }
  }
  return voices;
}

// Each membership decided by kMembershipTable; the book's order first, then
// the last sync's, then the new members'.
std::vector<size_t> MergedMembers(const Planner &p, const GroupVoices &voices, size_t self) {
  std::vector<size_t> candidates = voices.book;
  candidates.insert(candidates.end(), voices.base.begin(), voices.base.end());
  candidates.insert(candidates.end(), voices.card.begin(), voices.card.end());
  candidates.insert(candidates.end(), voices.categorized.begin(), voices.categorized.end());
  std::vector<size_t> merged;
  std::set<size_t> decided;
  for (size_t member : candidates) {
    if (member == self || !decided.insert(member).second) continue;
    const Contact &contact = p.plan.contacts[member];
    bool base = std::find(voices.base.begin(), voices.base.end(), member) != voices.base.end();
    Voice book{voices.bookSpeaks && !contact.bookSilent,
               std::find(voices.book.begin(), voices.book.end(), member) != voices.book.end()};
    Voice card{voices.cardSpeaks && !contact.vdirSilent, voices.card.count(member) > 0};
    Voice categories{voices.categoriesSpeak.count(member) > 0 && !contact.vdirSilent,
                     voices.categorized.count(member) > 0};
    MemberDecision decision =
        FindMembership(SideOf(book, base), VdirSideOf(card, categories, base)).decision;
    if (decision == MemberDecision::kAsSynced ? base : !base) merged.push_back(member);
  }
  return merged;
}

// The group's MEMBER lines: the members, the members past the book's limit
// that the card lists already, and the kept UIDs.
void WriteMemberLines(Planner *p, size_t g, const std::vector<std::string> &keptUids) {
  Contact &group = p->plan.contacts[g];
  std::vector<std::string> listed;
  for (const std::string &uid : keptUids) listed.push_back(MemberValue(uid));
  const std::vector<std::string> *onCard =
      group.card ? &p->in.cards[*group.card].view.members : nullptr;
  for (size_t member : group.overflow) {
    const Contact &contact = p->plan.contacts[member];
    if (onCard != nullptr &&
        std::find(onCard->begin(), onCard->end(), contact.uid) != onCard->end()) {
      listed.push_back(MemberValue(contact.spelledUid));
    }
  }
  for (size_t member : group.members) {
    const Contact &contact = p->plan.contacts[member];
    if (!contact.uid.empty()) listed.push_back(MemberValue(contact.spelledUid));
  }
  SetCardMembers(&group.target, listed);
}

void MergeGroup(Planner *p, size_t g, const Lookup &lookup) {
  GroupVoices voices = HearGroup(*p, p->plan.contacts[g], lookup);
  const std::vector<size_t> &bookOrder = voices.book;
  const std::vector<std::string> &keptUids = voices.keptUids;
  std::vector<size_t> merged = MergedMembers(*p, voices, g);
  Contact &target = p->plan.contacts[g];
  const size_t limit = static_cast<size_t>(ABM_MAX_MEMBERS);
  if (merged.size() > limit) {
    // The book takes what fits; the others' cards keep what they say.
    p->plan.notes.push_back("group " + Shown(target.view) + " would have " +
                            std::to_string(merged.size()) + " members; the book keeps the first " +
                            std::to_string(limit) + ", the cards of the other " +
                            std::to_string(merged.size() - limit) + " are left as they are");
    target.overflow.assign(merged.begin() + static_cast<std::ptrdiff_t>(limit), merged.end());
    merged.resize(limit);
  }
  target.members = merged;
  bool bookDiffers = target.newEntry ? !merged.empty() : bookOrder != merged;
  if (bookDiffers) {
    BookChange change;
    change.kind = BookChange::kMembers;
    if (!target.newEntry) change.entry = target.entry;
    change.contact = g;
    change.members = merged;
    p->plan.changes.push_back(change);
  }
  WriteMemberLines(p, g, keptUids);
}

}  // namespace

void GroupsFromCategories(Planner *p) {
  std::vector<std::string> known;
  for (const Contact &contact : p->plan.contacts) {
    if (!contact.group) continue;
    for (const std::string &name : GroupNames(*p, contact)) known.push_back(name);
  }
  size_t count = p->plan.contacts.size();
  for (size_t k = 0; k < count; ++k) {
    const std::vector<std::string> *categories = CategoriesOf(*p, p->plan.contacts[k]);
    if (categories == nullptr) continue;
    for (const std::string &category : *categories) {
      if (Named(known, category)) continue;
      known.push_back(category);
      std::string refusal = CategoryGroupRefusal(category);
      if (!refusal.empty()) {
        p->plan.notes.push_back(PathOf(*p, p->plan.contacts[k].file) + ": " +
                                CategoryLeftOut(category, refusal));
        continue;
      }
      MakeCategoryGroup(p, category);
    }
  }
}

void RecordUntouchedCards(const Planner &p, size_t g, SyncRecord *record) {
  const Contact &group = p.plan.contacts[g];
  const std::vector<Contact> &contacts = p.plan.contacts;
  record->names = {DisplayName(group.view.storedName)};
  auto untouched = [&](size_t k) {
    const Contact &contact = contacts[k];
    bool past = std::find(group.overflow.begin(), group.overflow.end(), k) != group.overflow.end();
    return contact.card && ((contact.frozen && contact.live) || past);
  };
  std::vector<std::string> names = GroupNames(p, group);
  for (size_t k = 0; k < contacts.size(); ++k) {
    if (!untouched(k)) continue;
    for (const std::string &name : names) {
      if (Named(p.in.cards[*contacts[k].card].view.categories, name) &&
          !Named(record->names, name)) {
        record->names.push_back(name);
      }
    }
  }
  for (size_t k = 0; k < contacts.size(); ++k) {
    if (!untouched(k) || !contacts[k].frozen) continue;
    bool carries = false;
    for (const std::string &name : record->names) {
      carries = carries || Named(p.in.cards[*contacts[k].card].view.categories, name);
    }
    bool member = std::find(group.members.begin(), group.members.end(), k) != group.members.end();
    if (carries != member) record->apart.push_back(contacts[k].file);
  }
}

void MergeGroups(Planner *p) {
  Lookup lookup = MakeLookup(*p);
  for (size_t g = 0; g < p->plan.contacts.size(); ++g) {
    const Contact &group = p->plan.contacts[g];
    if (group.group && group.live && !group.frozen) MergeGroup(p, g, lookup);
  }
}

void SetCategories(Planner *p) {
  // Every name a group of the book goes by, and the groups as they will be.
  std::vector<std::string> groupNames;
  std::vector<size_t> groups;
  for (size_t g = 0; g < p->plan.contacts.size(); ++g) {
    const Contact &contact = p->plan.contacts[g];
    if (!contact.group || contact.frozen) continue;
    for (const std::string &name : GroupNames(*p, contact)) groupNames.push_back(name);
    if (contact.live) groups.push_back(g);
  }
  for (size_t k = 0; k < p->plan.contacts.size(); ++k) {
    Contact &contact = p->plan.contacts[k];
    if (!contact.live || contact.frozen) continue;
    std::vector<std::string> belongs, untouched;
    for (size_t g : groups) {
      const Contact &group = p->plan.contacts[g];
      auto has = [k](const std::vector<size_t> &list) {
        return std::find(list.begin(), list.end(), k) != list.end();
      };
      if (has(group.members)) belongs.push_back(DisplayName(group.view.storedName));
      if (has(group.overflow)) {
        for (const std::string &name : GroupNames(*p, group)) untouched.push_back(name);
      }
    }
    std::vector<std::string> edited;
    for (const std::string &name : groupNames) {
      if (!Named(untouched, name)) edited.push_back(name);
    }
    EditCardCategories(&contact.target, edited, belongs);
  }
}

}  // namespace abmtool
