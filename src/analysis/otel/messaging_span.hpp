#pragma once
// The messaging convention of the OpenTelemetry mapping: a message sent to a broker (Kafka,
// RabbitMQ, SQS or any other) becomes a span of the broker's kind named by its operation and
// destination ("publish orders"). Only sends are mapped: consumers are not outgoing calls.

#include <string_view>

#include "analysis/otel/mapped_span.hpp"
#include "json/value.hpp"

namespace qb::analysis::otel {

// `system` is the messaging system's name as used ("sqs" for "aws_sqs"), `kind` the span kind
// ("sqs", or "messaging" for a system the agent does not know), `operation` the operation text
// ("publish" when the span named none). Writes "messaging.system", "messaging.operation",
// "messaging.destination.name" when found, and the server attributes. Never sets the error flag.
[[nodiscard]] MappedSpan messaging_span(std::string_view name, const json::Object& attrs, std::string_view system,
                                        std::string_view kind, std::string_view operation);

}  // namespace qb::analysis::otel
