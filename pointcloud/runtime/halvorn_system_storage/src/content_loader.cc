/*
 * Collects file ranges, reads them from a storage in one call and hands the bytes out part by
 * part. Ranges are queued with requestRange, load fetches and checks them, and getRangeContent
 * then passes each matching buffer to the caller, so the calls belong in that order. Answers are
 * expected to be taken mostly in request order, which a moving cursor serves cheaply; the first
 * request out of order builds an index keyed by file number, offset and size. The cursor, the
 * index and the chains hold positions in the current answer list and are dropped with it.
 */
#include <kovrane/halvorn_system_storage/content_loader.h>

#include <memory>

#include <kovrane/halvorn_system_runtime/checks.h>
#include <kovrane/halvorn_system_runtime/class_registry.h>
#include <kovrane/halvorn_system_runtime/console.h>

namespace halvorn_system_storage {

using halvorn_system_runtime::Assert;
using halvorn_system_runtime::ClassRegistry;
using halvorn_system_runtime::Console;
using halvorn_system_runtime::Strings;

namespace {
constexpr const char16_t* kModule = u"ContentLoader";
}

ContentLoader::ContentLoader(FileStorage* storage, const String& fileName)
    : storage_(storage), fileName_(fileName), requests_(new AList<FileRange*>()) {
  ClassRegistry::created(u"ContentLoader");
}

ContentLoader::~ContentLoader() {
  clear();
  delete requests_;
  ClassRegistry::deleted(u"ContentLoader");
}

// The result refers either to the argument or to the loader's own name, so it must not outlive the
// argument.
const String& ContentLoader::nameFor(const String& fileName) const {
  return Strings::isNull(fileName) ? fileName_ : fileName;
}

// Names get dense numbers from 0 in order of first use, so keys compare an int instead of a
// string. The last number found is tried first because runs of ranges often name the same file.
// With add false an unknown name gives -1 and the table does not grow.
int ContentLoader::fileNumber(const String& name, bool add) {
  if (lastFile_ >= 0 && fileNames_[static_cast<size_t>(lastFile_)] == name) return lastFile_;
  auto it = fileNumbers_.find(name);
  if (it == fileNumbers_.end()) {
    if (!add) return -1;
    it = fileNumbers_.emplace(name, static_cast<int>(fileNames_.size())).first;
    fileNames_.push_back(name);
  }
  lastFile_ = it->second;
  return lastFile_;
}

void ContentLoader::dropAnswers() {
  if (answers_ != nullptr) {
    for (FileContent* answer : answers_->elements()) delete answer;
    delete answers_;
    answers_ = nullptr;
  }
  // These hold positions in the deleted list, so they have to go with it.
  firstAnswer_.clear();
  nextSameAnswer_.clear();
  indexed_ = false;
  cursor_ = 0;
}

void ContentLoader::clear() {
  for (FileRange* range : requests_->elements()) delete range;
  while (requests_->size() > 0) requests_->removeAt(requests_->size() - 1);
  seen_.clear();
  dropAnswers();
  fileNames_.clear();
  fileNumbers_.clear();
  lastFile_ = -1;
  loadDone_ = false;
}

ContentLoader* ContentLoader::requestRange(const String& fileName, ALong offset, int size) {
  const String& name = nameFor(fileName);
  auto range = std::make_unique<FileRange>(name, offset, size);
  // The duplicate report is the only use of the check, so it runs only while it can print.
  if (Console::logging && !seen_.emplace(fileNumber(name, true), offset.value(), size).second) {
    Console::println(kModule, u"Adding duplicate file '" + name + u"' range request, offset " +
                                  offset.toString() + u", size " + Strings::fromInt(size));
  }
  // The range stays guarded until the list holds it, so an exception from add does not leak it.
  requests_->add(range.get());
  range.release();
  return this;
}

// Sums in unsigned arithmetic so that a large total wraps instead of being a signed overflow. Two
// ranges of 0x40000000 bytes come out as -2147483648.
int ContentLoader::getTotalRequestSize() const {
  uint32_t total = 0;
  for (const FileRange* range : requests_->elements())
    total += static_cast<uint32_t>(range->getSize());
  return static_cast<int32_t>(total);
}

void ContentLoader::logRequests() const {
  if (!Console::logging) return;
  Console::println(kModule, u"Requesting " + Strings::fromInt(requests_->size()) +
                                u" parts from '" + fileName_ + u"' with total size " +
                                Strings::fromInt(getTotalRequestSize()));
}

// Answers are matched to requests by position: answer i must repeat the name, offset and size of
// request i. The requests stay queued, so a second load reads them again. A null list from the
// storage counts as done but leaves nothing to fetch.
ContentLoader* ContentLoader::load() {
  // Deletes buffers not yet taken. Those already taken belong to their callers and are unaffected.
  dropAnswers();
  answers_ = storage_->readFileParts(requests_);
  loadDone_ = true;
  if (answers_ == nullptr) return this;
  const int count = requests_->size();
  if (answers_->size() != count) {
    Assert::fail(u"Expected " + Strings::fromInt(count) + u" file content parts, not " +
                 Strings::fromInt(answers_->size()));
  }
  for (int i = 0; i < count; ++i) {
    const FileRange* r = requests_->get(i);
    const FileContent* a = answers_->get(i);
    if (r->getFileName() != a->getFileName()) {
      Assert::fail(u"Expected filename '" + r->getFileName() + u"', not '" + a->getFileName() +
                   u"'");
    }
    if (!r->getOffset().same(a->getOffset())) {
      Assert::fail(u"Expected response offset " + r->getOffset().toString() + u", not '" +
                   a->getOffset().toString());
    }
    if (a->getContent() == nullptr) {
      Assert::fail(u"Expected content for filename '" + r->getFileName() + u"' offset " +
                   r->getOffset().toString() + u", size " + Strings::fromInt(r->getSize()));
    }
    if (a->getContent()->size() != r->getSize()) {
      Assert::fail(u"Expected response size '" + Strings::fromInt(r->getSize()) + u"', not '" +
                   Strings::fromInt(a->getContent()->size()));
    }
  }
  return this;
}

// Builds one chain per distinct key. If answers 0 and 2 are equal, position 2 enters the map
// first, then position 0 replaces it as head and links on to 2.
void ContentLoader::indexAnswers() {
  indexed_ = true;
  const auto& answers = answers_->elements();
  nextSameAnswer_.assign(answers.size(), -1);
  firstAnswer_.reserve(answers.size());
  // From the back, so that each range ends up with its first position.
  for (size_t i = answers.size(); i-- > 0;) {
    const FileContent* a = answers[i];
    if (a->isTaken() || a->getContent() == nullptr) continue;
    auto [it, added] = firstAnswer_.try_emplace(
        Key(fileNumber(a->getFileName(), true), a->getOffset().value(), a->getContent()->size()),
        static_cast<int>(i));
    if (!added) {
      nextSameAnswer_[i] = it->second;
      it->second = static_cast<int>(i);
    }
  }
}

// Afterwards the answers before the cursor are all taken or without content, so the cursor never
// needs to move back.
void ContentLoader::skipTakenAnswers() {
  const auto& answers = answers_->elements();
  while (cursor_ < answers.size() &&
         (answers[cursor_]->isTaken() || answers[cursor_]->getContent() == nullptr)) {
    ++cursor_;
  }
}

// The caller owns the returned buffer, and each answer is given out once. A range requested twice
// can therefore be fetched twice, and a third call returns null.
ABuffer* ContentLoader::getRangeContent(const String& fileName, ALong offset, int size) {
  if (answers_ == nullptr) return nullptr;
  const String& name = nameFor(fileName);
  skipTakenAnswers();
  if (cursor_ < static_cast<size_t>(answers_->size())) {
    FileContent* first = answers_->elements()[cursor_];
    if (first->getOffset().same(offset) && first->getContent()->size() == size &&
        first->getFileName() == name) {
      ABuffer* bytes = first->takeContent();
      skipTakenAnswers();
      return bytes;
    }
  }
  if (!indexed_) indexAnswers();
  const int file = fileNumber(name, false);
  if (file < 0) return nullptr;
  auto it = firstAnswer_.find(Key(file, offset.value(), size));
  if (it == firstAnswer_.end()) return nullptr;
  for (int at = it->second; at >= 0; at = nextSameAnswer_[static_cast<size_t>(at)]) {
    FileContent* answer = answers_->elements()[static_cast<size_t>(at)];
    // The cursor path takes answers without updating the chains, so a linked answer may already be
    // gone.
    if (!answer->isTaken() && answer->getContent() != nullptr) {
      // Moves the head past this answer, so the next equal lookup starts behind it.
      it->second = nextSameAnswer_[static_cast<size_t>(at)];
      ABuffer* bytes = answer->takeContent();
      skipTakenAnswers();
      return bytes;
    }
  }
  // The chain is used up; later lookups of this key skip the loop.
  it->second = -1;
  return nullptr;
}

}  // namespace halvorn_system_storage
