# The OpenTelemetry mapping's files, relative to src/analysis/, for the analysis library and its
# test program: qb_library(analysis SOURCES ... ${QB_OTEL_SOURCES}) and qb_test(analysis SOURCES
# ... ${QB_OTEL_TESTS}). Its test fixtures are in otel/testdata/.
set(QB_OTEL_SOURCES
  otel/attrs_builder.cpp
  otel/client_url.cpp
  otel/compact_text.cpp
  otel/datastore_span.cpp
  otel/http_client_span.cpp
  otel/int_text.cpp
  otel/messaging_span.cpp
  otel/normalize.cpp
  otel/otel_attrs.cpp
  otel/otel_to_span.cpp
  otel/py_literal.cpp
  otel/redis_span.cpp
  otel/rpc_span.cpp
  otel/span_splice.cpp
  otel/sql_params.cpp
  otel/sql_span.cpp
  otel/sql_text.cpp
  otel/systems.cpp
  otel/whole_rewrite.cpp
)
set(QB_OTEL_TESTS
  otel/attrs_builder_test.cpp
  otel/client_url_test.cpp
  otel/compact_text_test.cpp
  otel/normalize_test.cpp
  otel/otel_attrs_test.cpp
  otel/otel_to_span_test.cpp
  otel/py_literal_test.cpp
  otel/span_splice_test.cpp
  otel/sql_params_test.cpp
  otel/sql_span_test.cpp
  otel/sql_text_test.cpp
)
