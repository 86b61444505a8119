#include "store/search/search_schema.hpp"

namespace qb::store {

namespace detail {
extern const std::string_view kSearchSchemaText;  // generated from schema/search.json
}  // namespace detail

std::string_view search_schema_text() { return detail::kSearchSchemaText; }

}  // namespace qb::store
