# The grouped pages and the views built on them: page groups and keys, the six pages and their row
# builders, the traces overview, trace summaries and the endpoint and GraphQL details. Included by
# src/store/CMakeLists.txt; paths are relative to src/store/.
set(QB_STORE_GROUPS_SOURCES
  groups/detail/trace_walks.cpp
  groups/page_group.cpp
  groups/row_groups.cpp
  groups/group_keys.cpp
  groups/group_row_builders.cpp
  groups/grouped_page.cpp
  groups/grouped_pages.cpp
  groups/overview_rows.cpp
  groups/trace_summaries.cpp
  groups/traces_overview.cpp
  groups/graphql_detail.cpp
)
set(QB_STORE_GROUPS_TESTS
  groups/page_group_test.cpp
  groups/group_row_builders_test.cpp
  groups/grouped_pages_test.cpp
  groups/trace_summaries_test.cpp
  groups/traces_overview_test.cpp
  groups/graphql_detail_test.cpp
  groups/condensed_reads_test.cpp
  groups/time_filtered_reads_test.cpp
)
