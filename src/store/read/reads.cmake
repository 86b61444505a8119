# The reads of traces, logs, mails, calls, issues, related traces and snapshots, counts and values,
# the clearing of the store and the trace statistics, over the reader frame. Included by
# src/store/CMakeLists.txt; paths are relative to src/store/.
set(QB_STORE_READS_SOURCES
  read/list_traces.cpp
  read/trace_doc.cpp
  read/issue_reads.cpp
  read/trace_stats.cpp
  read/list_logs.cpp
  read/list_mails.cpp
  read/clear_store.cpp
  read/related_traces.cpp
  read/snapshot.cpp
  read/counts.cpp
  read/completion_values.cpp
  read/call_reads.cpp
  read/detail/call_tally.cpp
  read/detail/distinct_seeks.cpp
  read/detail/trace_walks.cpp
  read/detail/count_walks.cpp
  read/detail/value_walks.cpp
  read/detail/attr_function.cpp
)
set(QB_STORE_READS_TESTS
  read/list_traces_test.cpp
  read/trace_doc_test.cpp
  read/issue_reads_test.cpp
  read/trace_stats_test.cpp
  read/list_logs_test.cpp
  read/list_mails_test.cpp
  read/clear_store_test.cpp
  read/related_traces_test.cpp
  read/snapshot_test.cpp
  read/counts_test.cpp
  read/call_reads_test.cpp
  read/hostile_reads_test.cpp
  read/detail/attr_function_test.cpp
)
