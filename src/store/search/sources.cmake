# The search language: tokens, values, page searches and the keys of the store's pages, with the
# text of schema/search.json embedded at build time. Included by src/store/CMakeLists.txt; paths are
# relative to src/store/ except the generated source, which is absolute.
set(QB_SEARCH_SCHEMA_JSON ${CMAKE_CURRENT_LIST_DIR}/../../../schema/search.json)
set(QB_SEARCH_SCHEMA_CPP ${CMAKE_CURRENT_BINARY_DIR}/search_schema_text.cpp)
add_custom_command(
  OUTPUT ${QB_SEARCH_SCHEMA_CPP}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${QB_SEARCH_SCHEMA_JSON} -DOUTPUT=${QB_SEARCH_SCHEMA_CPP}
          -DNAMESPACE=qb::store::detail -DSYMBOL=kSearchSchemaText -P ${CMAKE_CURRENT_LIST_DIR}/../embed_text.cmake
  DEPENDS ${QB_SEARCH_SCHEMA_JSON} ${CMAKE_CURRENT_LIST_DIR}/../embed_text.cmake
  COMMENT "Embedding schema/search.json"
  VERBATIM)
set(QB_STORE_SEARCH_SOURCES
  search/search_token.cpp
  search/search_values.cpp
  search/search_numbers.cpp
  search/search_time.cpp
  search/key_compilers.cpp
  search/page_search.cpp
  search/search_schema.cpp
  search/detail/wrapped_clauses.cpp
  search/traces_search.cpp
  search/logs_search.cpp
  search/calls_search.cpp
  search/mails_search.cpp
  search/issues_search.cpp
  search/services_search.cpp
  ${QB_SEARCH_SCHEMA_CPP}
)
set(QB_STORE_SEARCH_TESTS
  search/search_token_test.cpp
  search/search_values_test.cpp
  search/search_numbers_test.cpp
  search/search_time_test.cpp
  search/page_search_test.cpp
  search/kept_page_search_test.cpp
  search/store_page_searches_test.cpp
  search/hostile_search_test.cpp
)
