#include "store/sqlite/statement_cache.hpp"

#include <algorithm>

namespace qb::store::sqlite {

// The loan points at an Entry; its definition is private to the cache, hence the cast here only.
CachedStatement::~CachedStatement() {
  if (entry_ == nullptr) return;
  auto* entry = static_cast<StatementCache::Entry*>(entry_);
  entry->statement.reset();
  entry->on_loan = false;
}

Statement* CachedStatement::operator->() const { return &static_cast<StatementCache::Entry*>(entry_)->statement; }
Statement& CachedStatement::operator*() const { return static_cast<StatementCache::Entry*>(entry_)->statement; }

std::expected<CachedStatement, StoreError> StatementCache::get(sqlite3* db, std::string_view sql, std::string_view step) {
  ++clock_;
  // The same literal comes back every time, so the pointer test settles nearly every lookup.
  for (auto& entry : entries_) {
    if (entry->on_loan) continue;
    if ((entry->sql.data() == sql.data() && entry->sql.size() == sql.size()) || entry->sql == sql) {
      entry->last_used = clock_;
      entry->on_loan = true;
      return CachedStatement(entry.get());
    }
  }
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(StoreError::sqlite(sqlite3_extended_errcode(db), step, sqlite3_errmsg(db)));
  }
  if (entries_.size() >= capacity_) {
    auto victim = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      if (a->on_loan != b->on_loan) return !a->on_loan;  // never evict a statement in use
      return a->last_used < b->last_used;
    });
    if (victim != entries_.end() && !(*victim)->on_loan) entries_.erase(victim);
  }
  auto entry = std::make_unique<Entry>();
  entry->sql = sql;
  entry->statement = Statement(db, raw, step);
  entry->last_used = clock_;
  entry->on_loan = true;
  entries_.push_back(std::move(entry));
  return CachedStatement(entries_.back().get());
}

void StatementCache::clear() {
  std::erase_if(entries_, [](const auto& e) { return !e->on_loan; });
}

}  // namespace qb::store::sqlite
