/*
 * Turns the list of objects that differ between two snapshots of the daemon's table into one nft
 * batch that puts them right in place, or into nothing when one of them cannot be mended that way.
 * plan_repair lays out the wanted table and classifies the objects one at a time. Each fix goes to
 * an Emitter, which at first only sorts names into its sets of maps, chains, source sets and other
 * objects. Its repair function then writes the commands kind by kind, so it has to run after the
 * last add.
 */
#include "daemon/nftables/table_repair.h"

#include <map>
#include <set>

#include <fmt/format.h>

#include "daemon/nftables/layout.h"

namespace halvoran {
namespace {

// Null stands for an object that the snapshot lacks. The pointer goes into the snapshot, so it
// holds only while the snapshot lives unchanged.
const nlohmann::json* find(const TableSnapshot& snapshot, const ObjectKey& key) {
    const auto found = snapshot.objects.find(key);
    return found == snapshot.objects.end() ? nullptr : &found->second;
}

bool kernel_filled(const ObjectKey& key) {
    return key.kind == "set" &&
           (key.name == valid_set || key.name == invalidated_set || budget_set_of(key.name));
}

// Kind and name have to match together: a chain that has the name of a wanted counter is still
// foreign.
bool wanted(const ObjectKey& key, const Layout& layout) {
    return (key.kind == "chain" && layout.chains.contains(key.name)) ||
           (key.kind == "set" && layout.source_sets.contains(key.name)) ||
           (key.kind == "counter" && layout.counters.contains(key.name)) ||
           (key.kind == "limit" && layout.limits.contains(key.name));
}

// Why a chain of the daemon's differs: the rules slipped into it, or that it lacks its own.
std::vector<std::string> chain_findings(const ObjectKey& key, const nlohmann::json& now,
                                        const nlohmann::json* before) {
    std::vector<std::string> findings;
    // Without the earlier reading there is nothing to tell a slipped-in rule from the daemon's
    // own.
    if (before) {
        for (const std::string& rule : foreign_rules(*before, now)) {
            findings.push_back(
                fmt::format("chain {} holds a rule that does not belong: {}", key.name, rule));
        }
    }
    // Covers removed rules as well as a missing earlier reading, so that a chain that differs
    // never goes without a finding.
    if (findings.empty()) {
        findings.push_back(fmt::format("chain {} lacks rules or holds them otherwise", key.name));
    }
    return findings;
}

// A wanted object that differs: missing, changed in its elements or rules, or declared otherwise.
ObjectFix fix_of_wanted(const ObjectKey& key, const nlohmann::json* now,
                        const nlohmann::json* before) {
    // A chain is rewritten whole whatever differs: the batch flushes it when it is there, adds it
    // when it is not, and writes all its rules.
    if (key.kind == "chain") {
        return {key, Fix::RewriteChain,
                now ? chain_findings(key, *now, before)
                    : std::vector{fmt::format("{} is missing", describe(key))}};
    }
    // False when either form is missing, so a set that is gone, or that has no earlier reading to
    // compare with, is remade and not just refilled.
    const bool declared_alike = now && before && same_declaration(*now, *before);
    std::string finding = !now             ? fmt::format("{} is missing", describe(key))
                          : declared_alike ? fmt::format("{} holds other elements", describe(key))
                                           : fmt::format("{} is declared otherwise", describe(key));
    // A flush keeps the set, and with it the rules that refer to it, but also its declaration. So
    // only a set that is declared alike can be refilled.
    if (key.kind == "set") {
        return {key, declared_alike ? Fix::RefillSet : Fix::RemakeSet, {std::move(finding)}};
    }
    return {key, Fix::RemakeObject, {std::move(finding)}};
}

// The commands of one repair, in the order the kernel accepts them: what refers to an object goes
// before the object, and comes back after it.
class Emitter {
  public:
    // Keeps references only: the layout and the snapshot have to outlive the emitter, as they do
    // in plan_repair.
    Emitter(const Layout& layout, const TableSnapshot& current)
        : layout_(layout), current_(current) {}

    void add(const ObjectFix& fix) {
        const std::string& name = fix.key.name;
        switch (fix.fix) {
            case Fix::Nothing:
                break;
            // Both kinds of chain share one set, as fill_chain finds out for itself what to write
            // into each.
            case Fix::RefillBaseChain:
            case Fix::RewriteChain:
                chains_.insert(name);
                break;
            case Fix::RefillMap:
                maps_.insert(name);
                break;
            case Fix::Delete:
                if (fix.key.kind == "chain") chains_.insert(name);  // flushed, then deleted
                deleted_.push_back(fix.key);
                break;
            case Fix::RefillSet:
                sets_.insert(name);
                break;
            case Fix::RemakeSet:
                // The name goes into both sets: sets_ gets it filled, and new_sets_ has it added
                // where a refilled set would be flushed.
                remade(fix.key);
                sets_.insert(name);
                new_sets_.insert(name);
                break;
            case Fix::RemakeObject:
                remade(fix.key);
                new_objects_.insert(fix.key);
                break;
        }
    }

    // The list of objects can name one object twice: a foreign chain comes from chains_ and again
    // from deleted_, and a held set that is made anew from sets_ and deleted_.
    Repair repair(std::vector<std::string> findings) {
        Repair repair{std::move(findings), batch(), {}};
        for (const std::string& map : maps_) repair.objects.push_back({"map", map});
        for (const std::string& chain : chains_) repair.objects.push_back({"chain", chain});
        for (const std::string& set : sets_) repair.objects.push_back({"set", set});
        repair.objects.insert(repair.objects.end(), deleted_.begin(), deleted_.end());
        repair.objects.insert(repair.objects.end(), new_objects_.begin(), new_objects_.end());
        return repair;
    }

  private:
    bool held(std::string_view kind, const std::string& name) const {
        return current_.objects.contains({std::string(kind), name});
    }

    // An object made anew: the one there goes, after the chains that refer to it are flushed, and
    // they are written again after it.
    void remade(const ObjectKey& key) {
        // A missing object needs no delete, which nft would refuse, and no rule in the kernel can
        // still refer to it, so no chain is flushed for its sake.
        if (!held(key.kind, key.name)) return;
        deleted_.push_back(key);
        // The kernel does not delete a set that a rule still uses. For a held set that one chain
        // refers to, the batch therefore reads: flush the chain, delete the set, add the set and
        // fill it, write the chain's rules.
        for (const auto& [chain, refers] : layout_.refers_to) {
            if (refers.contains(key.name)) chains_.insert(chain);
        }
    }

    // A chain that is to be deleted is found in neither place, so nothing is written into it.
    void fill_chain(Batch& batch, const std::string& chain) const {
        if (const auto rules = layout_.chains.find(chain); rules != layout_.chains.end()) {
            add_rules(batch, chain, rules->second);
        } else if (const Dispatcher* dispatcher = dispatcher_of_chain(chain)) {
            batch.add("add rule {} {} {}", table, chain, dispatcher->rule);
        }
    }

    std::string batch() const {
        Batch batch;
        // All the flushes come before the first delete, because objects about to go may refer to
        // each other: two foreign chains can jump to one another, and a map's element can lead to
        // a foreign chain.
        for (const std::string& map : maps_) {
            if (held("map", map)) batch.add("flush map {} {}", table, map);
        }
        for (const std::string& chain : chains_) {
            if (held("chain", chain)) batch.add("flush chain {} {}", table, chain);
        }
        // Every rule and element that could refer to them is gone by now.
        for (const ObjectKey& key : deleted_) {
            batch.add("delete {} {} {}", key.kind, table, key.name);
        }
        // Only wanted counters and limits get here, so what is not a limit is a counter. A counter
        // made anew starts from zero.
        for (const ObjectKey& key : new_objects_) {
            if (key.kind == "limit") {
                batch.add("add limit {} {} {{ {}; }}", table, key.name, audit_limit);
            } else {
                batch.add("add counter {} {}", table, key.name);
            }
        }
        for (const std::string& name : sets_) {
            // The lookup finds the name, as classify gives the set fixes only for names in
            // source_sets.
            const Layout::SourceSet& set = layout_.source_sets.at(name);
            if (new_sets_.contains(name)) {
                add_source_set(batch, name, set);
            } else {
                batch.add("flush set {} {}", table, name);
            }
            fill_source_set(batch, name, set);
        }
        // The maps have to be there before the base chains' rules are written, yet they are filled
        // last of all, as their elements lead to chains.
        for (const std::string& map : maps_) {
            if (!held("map", map)) {
                batch.add("add map {} {} {{ {}; }}", table, map, dispatch_map_type);
            }
        }
        // Every chain before any rule, as a rule may jump to another chain.
        for (const std::string& chain : chains_) {
            // A name outside layout_.chains is a base chain, which classify lets through only when
            // it is there, or a chain just deleted. Neither is to be added.
            if (layout_.chains.contains(chain) && !held("chain", chain)) {
                batch.add("add chain {} {}", table, chain);
            }
        }
        for (const std::string& chain : chains_) fill_chain(batch, chain);
        for (const std::string& map : maps_) {
            // Not null, as classify lets only the dispatchers' maps into maps_. The address of the
            // dispatcher then tells which ports belong in the map.
            const Dispatcher* dispatcher = dispatcher_of_map(map);
            fill_map(batch, *dispatcher,
                     dispatcher == &input_dispatcher ? layout_.dispatched : layout_.forwarded);
        }
        return batch.take();
    }

    const Layout& layout_;
    const TableSnapshot& current_;
    std::set<std::string> maps_;      // flushed when held, then filled
    std::set<std::string> chains_;    // flushed when held, then filled or deleted
    std::vector<ObjectKey> deleted_;  // after the chains that refer to them are flushed
    std::set<std::string> sets_;      // sets of sources: flushed or made, then filled
    std::set<std::string> new_sets_;
    std::set<ObjectKey> new_objects_;  // counters and limits
};

}  // namespace

// The tests go from the special to the general. A dispatch map is not among what wanted() knows,
// so without its own test before that one it would be deleted as foreign.
std::optional<ObjectFix> classify(const ObjectKey& key, const Layout& layout,
                                  const nlohmann::json* now, const nlohmann::json* before) {
    // The kernel fills these sets itself, so a table made anew, which carries what they hold, is
    // what restores them.
    if (key.kind == "table" || kernel_filled(key)) return std::nullopt;
    const bool declared_alike = now && before && same_declaration(*now, *before);
    if (key.kind == "chain" && dispatcher_of_chain(key.name)) {
        // The batch can write the one rule again but never makes a base chain, so a missing one
        // gives none here as well.
        if (!declared_alike) return std::nullopt;
        return ObjectFix{key,
                         Fix::RefillBaseChain,
                         {fmt::format("chain {} does not hold its one rule alone", key.name)}};
    }
    if (key.kind == "map" && dispatcher_of_map(key.name)) {
        // Unlike a base chain, a missing map can be mended, as the batch adds it with its type.
        // One declared otherwise cannot, since a flush leaves the declaration as it is.
        if (now && before && !declared_alike) return std::nullopt;
        return ObjectFix{key,
                         Fix::RefillMap,
                         {now ? fmt::format("map {} holds other elements", key.name)
                              : fmt::format("map {} is missing", key.name)}};
    }
    if (!wanted(key, layout)) {
        // A foreign object that came and went between the two readings.
        if (!now) return ObjectFix{key, Fix::Nothing, {}};
        return ObjectFix{key, Fix::Delete, {fmt::format("{} does not belong", describe(key))}};
    }
    return fix_of_wanted(key, now, before);
}

// `differing` has to name each object once: a foreign object listed twice would be deleted twice
// in the batch, and nft would refuse the whole of it.
std::optional<Repair> plan_repair(const WantedTable& wanted,
                                  const std::vector<ObjectKey>& differing,
                                  const TableSnapshot& reference, const TableSnapshot& current) {
    const Layout layout = layout_of(wanted);
    Emitter emitter(layout, current);
    std::vector<std::string> findings;
    for (const ObjectKey& key : differing) {
        auto fix = classify(key, layout, find(current, key), find(reference, key));
        // One object without a fix drops the whole plan, as the table made anew then restores the
        // others too.
        if (!fix) return std::nullopt;
        emitter.add(*fix);
        findings.insert(findings.end(), fix->findings.begin(), fix->findings.end());
    }
    return emitter.repair(std::move(findings));
}

}  // namespace halvoran
