# The store's reader frame: read handle, reader connections, row queries, trace rows, cursor pages.
# Included by src/store/CMakeLists.txt; paths are relative to src/store/.
set(QB_STORE_READ_SOURCES
  read/store_reader.cpp
  read/query_rows.cpp
  read/row_cursor.cpp
  read/trace_row.cpp
  read/cursor_page.cpp
  read/query_value.cpp
  read/detail/key_ranges.cpp
)
set(QB_STORE_READ_TESTS
  read/store_reader_test.cpp
  read/row_cursor_test.cpp
  read/trace_row_test.cpp
  read/cursor_page_test.cpp
  read/detail/key_ranges_test.cpp
)
