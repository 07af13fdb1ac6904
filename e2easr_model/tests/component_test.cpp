/*
 * Exercises Component as an ordered store of named, typed variables, each with a validator and a
 * read-only mark. Many tests start from the same five options, provoke an error and compare its
 * whole text, including the place and number at its end, then check what value was kept. Those
 * texts are part of what is tested, so a change to a message or its number has to be made here as
 * well. The later tests follow variables that are shared between components, cloned, or reset to
 * stored defaults.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "e2easr_model/base.h"
#include "error_text.h"

namespace component_test {

namespace {

// NaN makes every ordered comparison false, so a validator that only asks "is it too small" would
// let it through; the cases below need a refusal.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// A few options of the kinds the models and the feature front end define.
Component options() {
    // The order and the number of these definitions matter: other tests expect five variables and
    // address the list by position. Of the five only "file-version" is read-only.
    Component c;
    c.define<int>("chunk-size", 4, false, "チャンクサイズ", VariableGreaterEqual<int>(1));
    c.define<float>("enhancement-strength", 1.0f, false, "強調の強さ",
                    VariableRange<float>(0.0f, 1.0f));
    c.define<std::string>("window-type", "povey", false, "窓関数",
                          VariableAnyOf<std::string>{"hamming", "povey"});
    c.define<bool>("offline", true, false, "", VariableAcceptAll{});
    c.define<std::string>("file-version", "20231004", true, "バージョン", VariableAcceptAll{});
    return c;
}

// Keeps the order of list(), so a comparison with its result checks order as well as content.
std::vector<std::string> names(const Component& c) {
    std::vector<std::string> result;
    for (const auto& info : c.list()) result.push_back(info.name);
    return result;
}

}  // namespace

TEST(Validators, GuardEveryStoreAndKeepTheOldValueOnRefusal) {
    const auto refused = [](const std::string& name) {
        return "変数\"" + name + "\"の設定値が有効範囲外. in variable 93";
    };
    // Each case runs one store on fresh options and then checks the value; for a refused store
    // that is the default, such as 4 for "chunk-size". 1.0000001f rounds to the next float above
    // 1, so the upper end of the range is tested at the smallest possible step.
    const struct {
        const char* label;
        std::function<void(Component&)> store;
        std::function<bool(const Component&)> stored;
        const char* variable;  // null when the store passes
    } cases[] = {
        {"int 1 >= 1", [](Component& c) { c.set<int>("chunk-size", 1); },
         [](const Component& c) { return c.get<int>("chunk-size") == 1; }, nullptr},
        {"int 0 < 1", [](Component& c) { c.set<int>("chunk-size", 0); },
         [](const Component& c) { return c.get<int>("chunk-size") == 4; }, "chunk-size"},
        {"range low end", [](Component& c) { c.set<float>("enhancement-strength", 0.0f); },
         [](const Component& c) { return c.get<float>("enhancement-strength") == 0.0f; }, nullptr},
        {"range high end", [](Component& c) { c.set<float>("enhancement-strength", 1.0f); },
         [](const Component& c) { return c.get<float>("enhancement-strength") == 1.0f; }, nullptr},
        {"range above", [](Component& c) { c.set<float>("enhancement-strength", 1.0000001f); },
         [](const Component& c) { return c.get<float>("enhancement-strength") == 1.0f; },
         "enhancement-strength"},
        {"range NaN", [](Component& c) { c.set<float>("enhancement-strength", kNaN); },
         [](const Component& c) { return c.get<float>("enhancement-strength") == 1.0f; },
         "enhancement-strength"},
        {"any-of exact", [](Component& c) { c.set<std::string>("window-type", "hamming"); },
         [](const Component& c) { return c.get<std::string>("window-type") == "hamming"; },
         nullptr},
        {"any-of capital", [](Component& c) { c.set<std::string>("window-type", "Povey"); },
         [](const Component& c) { return c.get<std::string>("window-type") == "povey"; },
         "window-type"},
        {"any-of blank", [](Component& c) { c.set<std::string>("window-type", "povey "); },
         [](const Component& c) { return c.get<std::string>("window-type") == "povey"; },
         "window-type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new component for each case, so that a value stored by one can't hide a fault in the
        // next.
        Component component = options();
        if (c.variable == nullptr) {
            // Called bare, so an unexpected exception ends the test as a failure.
            c.store(component);
        } else {
            EXPECT_EQ(errorText([&] { c.store(component); }), refused(c.variable));
        }
        EXPECT_TRUE(c.stored(component));
    }
}

TEST(Validators, GreaterEqualFloatRefusesNaN) {
    // The limit itself passes and 0.4999f does not. NaN is refused because it is not greater than
    // or equal to anything.
    const VariableGreaterEqual<float> atLeastHalf(0.5f);
    EXPECT_TRUE(atLeastHalf(0.5f));
    EXPECT_FALSE(atLeastHalf(0.4999f));
    EXPECT_FALSE(atLeastHalf(kNaN));
}

TEST(Component, NamedOperationsOnAMissingNameReportTheRequestedName) {
    // The names miss by one capital, a trailing blank or a question mark, or are empty, so the
    // lookup has to be exact. "%s%n" would be damaged or worse if the name were ever used as a
    // format.
    Component c = options();
    const struct {
        std::function<void()> action;
        const char* text;
    } cases[] = {
        {[&] { c.set<int>("chunk-Size", 2); }, "変数\"chunk-Size\"は存在しない. in base 16"},
        {[&] { c.get<int>("chunk-size "); }, "変数\"chunk-size \"は存在しない. in base 27"},
        {[&] { c.typeName("x"); }, "変数\"x\"は存在しない. in base 37"},
        {[&] { c.help(""); }, "変数\"\"は存在しない. in base 44"},
        {[&] { c.info("offline?"); }, "変数\"offline?\"は存在しない. in base 51"},
        {[&] { c.overwrite<int>("%s%n", 2); }, "変数\"%s%n\"は存在しない. in base 116"},
    };
    for (const auto& k : cases) EXPECT_EQ(errorText(k.action), k.text);
    // All six actions ran on the same component, and none of them may have changed a value or
    // added a variable.
    EXPECT_EQ(c, options());
}

TEST(Component, TypedAccessMatchesOnlyTheExactValueType) {
    Component c = options();
    // No conversion is made, not even from int to float.
    EXPECT_EQ(errorText([&] { c.get<float>("chunk-size"); }),
              "変数\"chunk-size\"の型が取得値と一致しない. in base 29");
    EXPECT_EQ(errorText([&] { c.get<bool>("window-type"); }),
              "変数\"window-type\"の型が取得値と一致しない. in base 29");
    // 2.0f would be a valid chunk size as a number, yet the type is compared first and the store
    // is refused.
    EXPECT_EQ(errorText([&] { c.set<float>("chunk-size", 2.0f); }),
              "変数\"chunk-size\"の型が設定値と一致しない. in base 18");
    EXPECT_EQ(errorText([&] { c.set<int>("offline", 0); }),
              "変数\"offline\"の型が設定値と一致しない. in base 18");
    // The caller of overwrite names the type; a wrong one is refused like a set.
    EXPECT_EQ(errorText([&] { c.overwrite<int>("file-version", 1); }),
              "変数\"file-version\"の型が設定値と一致しない. in base 18");
    // The refused stores above left both values alone, including the one tried through overwrite.
    EXPECT_EQ(c.get<int>("chunk-size"), 4);
    EXPECT_EQ(c.get<std::string>("file-version"), "20231004");
}

TEST(Component, ReadOnlyRefusesEvenItsOwnValueButOverwriteStores) {
    Component c = options();
    // The value offered is the one already held: the mark is tested without regard to whether
    // anything would change.
    EXPECT_EQ(errorText([&] { c.set<std::string>("file-version", "20231004"); }),
              "変数\"file-version\"は読み取り専用. in variable 38");
    EXPECT_EQ(
        errorText([&] { c.set<std::string>("file-version", c.get<std::string>("file-version")); }),
        "変数\"file-version\"は読み取り専用. in variable 38");

    // overwrite gets past the read-only mark for one store, and the mark is on again afterwards.
    c.overwrite<std::string>("file-version", "0.5");
    EXPECT_EQ(c.get<std::string>("file-version"), "0.5");
    EXPECT_TRUE(c.info("file-version").readOnly);

    c.define<int>("frame-count", 3, true, "", VariableGreaterEqual<int>(1));
    // overwrite skips only the mark, not the validator, so 0 is still out of range.
    EXPECT_EQ(errorText([&] { c.overwrite<int>("frame-count", 0); }),
              "変数\"frame-count\"の設定値が有効範囲外. in variable 93");
    EXPECT_EQ(c.get<int>("frame-count"), 3);
    // The mark has to come back when the store throws as well; otherwise the set below would
    // succeed and store 5.
    EXPECT_TRUE(c.info("frame-count").readOnly);
    EXPECT_EQ(errorText([&] { c.set<int>("frame-count", 5); }),
              "変数\"frame-count\"は読み取り専用. in variable 38");

    // A writable variable: overwrite is the guarded store.
    c.overwrite<int>("chunk-size", 8);
    EXPECT_EQ(c.get<int>("chunk-size"), 8);
    // A variable that was writable must not come out of overwrite read-only.
    EXPECT_FALSE(c.info("chunk-size").readOnly);
}

TEST(Component, NamesAppearVerbatimInTheirMessages) {
    Component c;
    // In a printf-style format "%s" and "%n" would both ask for arguments that aren't there, so
    // the texts come out right only if the name is passed as data.
    c.define<int>("%s%n", 1, true, "", VariableAcceptAll{});
    EXPECT_EQ(errorText([&] { c.set<int>("%s%n", 2); }),
              "変数\"%s%n\"は読み取り専用. in variable 38");
    EXPECT_EQ(errorText([&] { c.get<float>("%s%n"); }),
              "変数\"%s%n\"の型が取得値と一致しない. in base 29");
    EXPECT_EQ(errorText([&] { c.define<int>("%s%n", 1, false, "", VariableAcceptAll{}); }),
              "同名の変数\"%s%n\"は定義できない. in base 82");
}

TEST(Component, DefineRefusesABadInitialValueAndATakenName) {
    Component c = options();
    // The initial value goes through the validator like any other, and a refused variable leaves
    // no trace: it can't be found and the count stays at five.
    EXPECT_EQ(errorText([&] {
                  c.define<int>("frame-length", 0, false, "", VariableGreaterEqual<int>(1));
              }),
              "変数\"frame-length\"の設定値が有効範囲外. in variable 93");
    EXPECT_EQ(c.find("frame-length"), nullptr);
    EXPECT_EQ(c.variables().size(), 5u);

    // Names are unique across types, so a float may not take the name of an int, and the first
    // definition keeps its type and value.
    EXPECT_EQ(
        errorText([&] { c.define<float>("chunk-size", 1.0f, false, "", VariableAcceptAll{}); }),
        "同名の変数\"chunk-size\"は定義できない. in base 82");
    EXPECT_EQ(c.typeName("chunk-size"), "int");
    EXPECT_EQ(c, options());

    // The braces give an empty std::function as validator. Calling it throws bad_function_call,
    // which shows that define runs the validator before it adds the variable.
    EXPECT_THROW(c.define<int>("empty", 1, false, "", {}), std::bad_function_call);
    EXPECT_EQ(c.find("empty"), nullptr);
}

TEST(Component, AddAppendsInOrderAndStopsAtAClash) {
    Component model;
    model.define<int>("chunk-size", 4, false, "", VariableAcceptAll{});
    model.define<bool>("offline", true, false, "", VariableAcceptAll{});
    Component front;
    front.define<float>("frame-shift", 10.0f, false, "", VariableAcceptAll{});
    front.define<float>("frame-length", 25.0f, false, "", VariableAcceptAll{});
    // Shares its name with the model's bool but not its type; the name alone makes the clash.
    front.define<int>("offline", 0, false, "", VariableAcceptAll{});
    front.define<float>("dither", 1.0f, false, "", VariableAcceptAll{});

    // add works in order and undoes nothing: the two variables ahead of the clash stay in the
    // model, while "dither" behind it is never reached.
    EXPECT_EQ(errorText([&] { model.add(front, false); }),
              "同名の変数\"offline\"は追加できない. in base 90");
    EXPECT_EQ(names(model),
              (std::vector<std::string>{"chunk-size", "offline", "frame-shift", "frame-length"}));
}

TEST(Component, AddSharesTheVeryVariablesOrClonesThem) {
    Component front;
    front.define<float>("frame-shift", 10.0f, false, "", VariableGreaterEqual<float>(0.0f));
    Component shared;
    // With false the two components hold the same variable, with true the snapshot gets a copy of
    // its own. The stores below go in from both sides to show it.
    shared.add(front, false);
    Component snapshot;
    snapshot.add(front, true);

    shared.set<float>("frame-shift", 20.0f);
    EXPECT_EQ(front.get<float>("frame-shift"), 20.0f);
    EXPECT_EQ(snapshot.get<float>("frame-shift"), 10.0f);
    front.set<float>("frame-shift", 5.0f);
    EXPECT_EQ(shared.get<float>("frame-shift"), 5.0f);
    EXPECT_EQ(snapshot.get<float>("frame-shift"), 10.0f);
    // The clone keeps the validator.
    EXPECT_EQ(errorText([&] { snapshot.set<float>("frame-shift", -1.0f); }),
              "変数\"frame-shift\"の設定値が有効範囲外. in variable 93");
}

TEST(Component, RestoreDefaultsResetsSharedVariablesForEveryHolder) {
    Component front;
    front.define<float>("frame-shift", 10.0f, false, "", VariableAcceptAll{});
    front.define<std::string>("dither-type", "povey", false, "",
                              VariableAnyOf<std::string>{"hamming", "povey"});
    Component model = options();
    model.add(front, false);
    // Comes after add, so the shared variables of front are among the stored defaults too.
    model.storeDefaults();

    model.set<int>("chunk-size", 9);
    model.set<float>("frame-shift", 12.5f);
    // Changed through front, yet the model has to reset it, because both hold the same variable.
    front.set<std::string>("dither-type", "hamming");
    model.overwrite<std::string>("file-version", "1.0");

    // The values are put back into the existing variables. Were the variables replaced by the
    // stored copies, front would still show 12.5 and "hamming".
    model.restoreDefaults();
    EXPECT_EQ(model.get<int>("chunk-size"), 4);
    // The read-only version is reset too, and its mark survives.
    EXPECT_EQ(model.get<std::string>("file-version"), "20231004");
    EXPECT_TRUE(model.info("file-version").readOnly);
    EXPECT_EQ(front.get<float>("frame-shift"), 10.0f);
    EXPECT_EQ(front.get<std::string>("dither-type"), "povey");
    // The defaults are clones: restoring twice after new changes works again.
    model.set<float>("frame-shift", 1.0f);
    model.restoreDefaults();
    EXPECT_EQ(front.get<float>("frame-shift"), 10.0f);
}

TEST(Component, RestoreDefaultsBeforeStoreDefaultsChangesNothing) {
    Component c = options();
    c.set<int>("chunk-size", 2);
    // Defining a variable doesn't store a default by itself: the value stays 2 and does not return
    // to the initial 4.
    c.restoreDefaults();
    EXPECT_EQ(c.get<int>("chunk-size"), 2);
}

TEST(Component, EqualityComparesValuesPositionByPosition) {
    EXPECT_EQ(options(), options());
    EXPECT_EQ(Component(), Component());

    Component changed = options();
    changed.set<std::string>("window-type", "hamming");
    EXPECT_NE(changed, options());

    // The first five values agree, so only the length tells the two apart; both directions are
    // compared so that neither side's length alone decides.
    Component longer = options();
    longer.define<int>("extra", 0, false, "", VariableAcceptAll{});
    EXPECT_NE(longer, options());
    EXPECT_NE(options(), longer);

    // The same names and values in another order: 1, 2 against 2, 1 differs at the first position.
    Component ab, ba;
    ab.define<int>("a", 1, false, "", VariableAcceptAll{});
    ab.define<int>("b", 2, false, "", VariableAcceptAll{});
    ba.define<int>("b", 2, false, "", VariableAcceptAll{});
    ba.define<int>("a", 1, false, "", VariableAcceptAll{});
    EXPECT_NE(ab, ba);

    // Names, marks, help texts and validators are not compared.
    Component renamed;
    // Again 1, 2 by position but with other names, so it equals ab.
    renamed.define<int>("x", 1, true, "help", VariableGreaterEqual<int>(0));
    renamed.define<int>("y", 2, false, "", VariableAcceptAll{});
    EXPECT_EQ(ab, renamed);
}

TEST(Component, InfoAndListDescribeEveryVariableInOrder) {
    // A const component, so info, help, typeName and list have to work without write access.
    const Component c = options();
    const VariableInfo info = c.info("file-version");
    EXPECT_EQ(info.name, "file-version");
    EXPECT_EQ(info.typeName, "std::string");
    EXPECT_TRUE(info.readOnly);
    EXPECT_EQ(info.help, "バージョン");
    EXPECT_EQ(c.help("chunk-size"), "チャンクサイズ");
    EXPECT_EQ(c.typeName("enhancement-strength"), "float");

    const auto list = c.list();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(names(c), (std::vector<std::string>{"chunk-size", "enhancement-strength",
                                                  "window-type", "offline", "file-version"}));
    // Position 3 is "offline", the fourth definition in options().
    EXPECT_EQ(list[3].typeName, "bool");
    EXPECT_FALSE(list[3].readOnly);
    EXPECT_EQ(list[0].typeName, "int");
}

}  // namespace component_test
