/*
 * Gathers texts from a trace or span into sorted sets without duplicates, and writes such a set as
 * one delimited text. The collectors all finish in make_text_set, so the same texts give the same
 * set in whatever order they came.
 */
#include "store/values/text_sets.hpp"

#include <algorithm>

#include "store/values/value_texts.hpp"

namespace qb::store {

namespace {

TextSet span_alias_set(const protocol::Trace& trace, std::string_view kind, std::string_view key) {
  std::vector<std::string> aliases;
  for (const protocol::Span& span : trace.spans) {
    if (span.kind == kind) aliases.push_back(truthy_attr_text(span.attrs, key, "default"));
  }
  return make_text_set(std::move(aliases));
}

// A missing attribute or one that is not an array adds nothing.
void add_elements(std::vector<std::string>& out, const json::Value* list) {
  if (list == nullptr) return;
  const json::Array* array = list->as_array();
  if (array == nullptr) return;
  for (const json::Value& element : *array) out.push_back(attr_text(element));
}

}  // namespace

TextSet make_text_set(std::vector<std::string> texts) {
  std::sort(texts.begin(), texts.end());
  // std::unique drops only neighbours that are equal, so the sort has to come first.
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::string list_text(const TextSet& set) {
  if (set.empty()) return {};
  // Commas on both sides of each item let a search for ",b," match b but not ab: {a, b} becomes
  // ",a,b,".
  std::string out = ",";
  for (const std::string& item : set) {
    out += item;
    out += ',';
  }
  return out;
}

TextSet issue_kind_set(const protocol::Trace& trace) {
  std::vector<std::string> kinds;
  kinds.reserve(trace.issues.size());
  for (const protocol::Issue& issue : trace.issues) kinds.push_back(issue.kind);
  return make_text_set(std::move(kinds));
}

TextSet db_alias_set(const protocol::Trace& trace) { return span_alias_set(trace, "sql", "db.alias"); }

TextSet cache_alias_set(const protocol::Trace& trace) { return span_alias_set(trace, "cache", "cache.alias"); }

// Someone in both mail.to and mail.cc appears once.
TextSet recipient_set(const protocol::Span& span) {
  std::vector<std::string> recipients;
  add_elements(recipients, span.attrs.find("mail.to"));
  add_elements(recipients, span.attrs.find("mail.cc"));
  return make_text_set(std::move(recipients));
}

}  // namespace qb::store
