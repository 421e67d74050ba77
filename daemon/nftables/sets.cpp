#include "daemon/nftables/sets.h"

#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace halvoran {
namespace {

// Every "add element" line of `text` with its element list replaced.
std::string hide_element_lists(std::string_view text) {
    std::string shown;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        const std::string_view line = text.substr(0, end);
        const std::size_t open = line.find('{');
        const std::size_t close = line.rfind('}');
        if (line.find("add element ") != std::string_view::npos && open != std::string_view::npos &&
            close != std::string_view::npos && open < close) {
            shown.append(line.substr(0, open)).append("{ <numbers hidden> }");
            shown.append(line.substr(close + 1));
        } else {
            shown.append(line);
        }
        text.remove_prefix(end);
    }
    return shown;
}

}  // namespace

std::string valid_set_name(std::uint16_t port) { return fmt::format("valid_seq_{}", port); }

std::string invalidated_set_name(std::uint16_t port) {
    return fmt::format("invalidated_seq_{}", port);
}

SetProperties sequence_set(std::uint64_t size, std::uint64_t timeout) {
    return {"tcp sequence", size, timeout, 2 * timeout};
}

bool serves(const SetProperties& listed, const SetProperties& wanted) {
    return listed.type_of == wanted.type_of && listed.timeout == wanted.timeout &&
           listed.gc_interval == wanted.gc_interval && listed.size && wanted.size &&
           *listed.size >= *wanted.size;
}

std::string set_definition(const SetProperties& properties) {
    return fmt::format("{{ typeof {}; size {}; timeout {}s; gc-interval {}s; }}",
                       properties.type_of.value_or(""), properties.size.value_or(0),
                       properties.timeout.value_or(0), properties.gc_interval.value_or(0));
}

std::string element_list(const std::vector<Element>& elements) {
    std::string list = "{ ";
    for (const Element& element : elements) {
        if (list.size() > 2) list += ", ";
        list += fmt::format("{} timeout {}s", element.seq, element.timeout);
    }
    return list + " }";
}

std::vector<PublishFailure> publish_numbers(NftChannel& nft,
                                            const std::vector<PortNumbers>& ports) {
    std::string batch;
    for (const PortNumbers& port : ports) {
        if (port.numbers.empty()) continue;
        batch += fmt::format("add element inet halvoran {} {}\n", valid_set_name(port.port),
                             element_list(port.numbers));
    }
    if (batch.empty() || run(nft, batch)) return {};

    std::vector<PublishFailure> failures;
    for (const PortNumbers& port : ports) {
        for (const Element& number : port.numbers) {
            if (auto added = add_sequence_with_timeout(nft, number.seq, port.port, number.timeout);
                !added) {
                failures.push_back({port.port, std::move(added).error()});
            }
        }
    }
    return failures;
}

Result<> add_sequence_with_timeout(NftChannel& nft, std::uint32_t seq, std::uint16_t port,
                                   std::uint64_t timeout) {
    if (timeout == 0) return {};
    auto added = run(nft, fmt::format("add element inet halvoran {} {}", valid_set_name(port),
                                      element_list({{seq, timeout}})));
    if (!added) return without_numbers(std::move(added).error());
    return {};
}

Error without_numbers(Error error) {
    return std::visit(
        [](auto kind) -> Error {
            using Kind = decltype(kind);
            if constexpr (std::is_same_v<Kind, Error::Nftables>) {
                kind.msg = hide_element_lists(kind.msg);
            } else if constexpr (std::is_same_v<Kind, Error::NulError>) {
                kind.cmd = hide_element_lists(kind.cmd);
            }
            return Error(std::move(kind));
        },
        error.kind());
}

}  // namespace halvoran
