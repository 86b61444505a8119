#include "store/read/trace_doc.hpp"

namespace qb::store {

std::expected<std::optional<std::string>, StoreError> trace_doc(const StoreReader& reader, std::string_view id) {
  auto connection = open_reader(reader);
  if (!connection) return std::unexpected(std::move(connection.error()));
  return trace_doc(*connection, id);
}

std::expected<std::optional<std::string>, StoreError> trace_doc(sqlite::Connection& connection, std::string_view id) {
  constexpr std::string_view kStep = "read trace document";
  // Read straight from the statement rather than through query_rows, which would replace bytes that
  // are not UTF-8: the document goes back exactly as it was stored.
  auto statement = connection.prepare("SELECT doc FROM traces WHERE id = ?1", kStep);
  if (!statement) return std::unexpected(std::move(statement.error()));
  statement->bind(1, id);
  auto row = statement->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  if (statement->column_type(0) != SQLITE_TEXT) {
    return std::unexpected(StoreError::sqlite(SQLITE_MISMATCH, kStep, "the stored document is not text"));
  }
  return std::optional<std::string>(std::string(statement->column_text(0)));
}

}  // namespace qb::store
