/*
 * Checks how the sprite store is filled and searched: which image files are indexed, which folder
 * is chosen as the root, how the skill and status catalogs are read, and what lookups answer.
 * Fixture tests put files and catalogs in place before init and then inspect the locked store or
 * ask the domain lookups. Other tests build their own folders and call init_sprite_store_from with
 * a resource folder and an executable path. Poisoned stores are covered too, where lookups have to
 * answer as if nothing were known.
 */
#include <gtest/gtest.h>

#include "desktop/sprite_resolve.hpp"
#include "desktop/sprite_store.hpp"
#include "desktop/testing/sprite_store.hpp"
#include "desktop_fixture.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::desktop {
namespace test_sprite_store {

using testing::SpriteStoreFixture;
using testing::TempDir;
using testing::write_file;

class SpriteIndexTest : public SpriteStoreFixture {};

// The file is stored under "fire_ball", its extension being accepted in capitals. "Fire Ball" is
// tried as "fire ball" and then as "fireball", and neither equals the stored key because the
// underscore is never taken out of file keys.
TEST_F(SpriteIndexTest, FileKeysAreLowerCasedStemsNeverNormalized) {
    add_png("Fire_Ball.PNG");
    init();
    auto store = store_.lock();
    EXPECT_EQ(find_sprite_key(*store, "FIRE_BALL"), "FIRE_BALL");  // the key as passed
    EXPECT_EQ(find_sprite_key(*store, "fireball"), std::nullopt);
    EXPECT_EQ(find_sprite_key(*store, "Fire Ball"), std::nullopt);
}

// The returned key tells which attempt matched: the caller's own spelling when lower-casing was
// enough, the normalized form otherwise. has_sprite_file does not try the normalized form, so it
// denies a key that find_sprite_key resolves.
TEST_F(SpriteIndexTest, NormalizedFormIsTriedAfterTheLowerCasedOne) {
    add_png("fireball.png");
    init();
    auto store = store_.lock();
    EXPECT_EQ(find_sprite_key(*store, "Fire Ball"), "fireball");
    EXPECT_EQ(find_sprite_key(*store, "FireBall"), "FireBall");
    EXPECT_FALSE(has_sprite_file(*store, "Fire Ball"));
}

// Only the last extension is cut off, which leaves "a.b". A name that is nothing but ".png" has no
// extension in the filesystem library's sense, so its stem is the whole name and it is indexed as
// such. The directory named folder.png is left out although its name fits.
TEST_F(SpriteIndexTest, OnlyPngFilesOfTheFolderItselfAreIndexed) {
    add_png(".png");
    add_png("a.b.png");
    add_png("readme.txt");
    add_png("icon.png.bak");
    add_png("sub/deep.png");
    std::filesystem::create_directories(sprites() / "folder.png");
    init();
    auto store = store_.lock();
    EXPECT_EQ(store->files.size(), 2u);
    EXPECT_TRUE(store->files.contains(".png"));
    ASSERT_TRUE(store->files.contains("a.b"));
    EXPECT_EQ(store->files.at("a.b"), sprites() / "a.b.png");
    EXPECT_EQ(store->root, sprites());
}

// Folders are created from the least to the most preferred, so each step shows that the new one
// beats all those already there. The order is the resource folder's sprites, its
// resources/sprites, then resources/sprites beside the executable, and last sprites beside it.
TEST(SpriteRootTest, CandidatesAreTriedInOrder) {
    TempDir temp;
    const auto resources = temp.path() / "res";
    const auto exe = temp.path() / "bin" / "lumenreach-pm";
    std::filesystem::create_directories(temp.path() / "bin" / "sprites");
    EXPECT_EQ(choose_sprite_root({resources, exe}), temp.path() / "bin" / "sprites");
    std::filesystem::create_directories(temp.path() / "bin" / "resources" / "sprites");
    EXPECT_EQ(choose_sprite_root({resources, exe}), temp.path() / "bin" / "resources" / "sprites");
    std::filesystem::create_directories(resources / "resources" / "sprites");
    EXPECT_EQ(choose_sprite_root({resources, exe}), resources / "resources" / "sprites");
    std::filesystem::create_directories(resources / "sprites");
    EXPECT_EQ(choose_sprite_root({resources, exe}), resources / "sprites");
}

// The defaults let a case name only the fields its JSON sets; the rest are expected to be absent.
SkillCatalogEntry skill(std::string id, std::string name, std::optional<std::string> sprite = std::nullopt,
                        std::optional<std::string> class_name = std::nullopt,
                        std::optional<std::vector<std::string>> class_names = std::nullopt,
                        std::optional<int32_t> archetype = std::nullopt) {
    return SkillCatalogEntry{std::move(id),         std::move(name),        std::move(sprite),
                             std::move(class_name), std::move(class_names), archetype};
}

struct SkillCatalogCase {
    const char* name;
    const char* text;
    std::vector<SkillCatalogEntry> expected;
};

class SkillCatalogReadingTest : public ::testing::TestWithParam<SkillCatalogCase> {};

TEST_P(SkillCatalogReadingTest, Reads) { EXPECT_EQ(read_skill_catalog(GetParam().text), GetParam().expected); }

// A strict reading takes whole entries, as objects or as arrays in field order; one bad entry
// sends the list to a lenient reading that judges entries singly. There, 4294967297 is 2^32 + 1
// and keeps its low 32 bits, giving 1, while 3.0 is no integer and leaves the archetype absent.
// Class names without a single text end up absent, not empty. A wrapper object gets no lenient
// reading of its entries.
INSTANTIATE_TEST_SUITE_P(
    Catalogs, SkillCatalogReadingTest,
    ::testing::Values(
        SkillCatalogCase{"EmptyArray", "[]", {}},
        SkillCatalogCase{"StrictArrayKeepsDuplicatesAndArrayForm",
                         R"([{"id":"a","displayName":"A","spriteId":null,"classNames":["x"],"archetypeId":-1,"extra":1},
                             ["a","A2","s","Mage",null,4]])",
                         {skill("a", "A", std::nullopt, std::nullopt, std::vector<std::string>{"x"}, -1),
                          skill("a", "A2", "s", "Mage", std::nullopt, 4)}},
        SkillCatalogCase{"MissingDisplayNameFallsBackToLenient", R"([{"id":"a"}])", {skill("a", "a")}},
        SkillCatalogCase{"WrapWithEmptySkillsTakesItems",
                         R"({"skills":[],"items":[{"id":"i","displayName":"I"}]})",
                         {skill("i", "I")}},
        SkillCatalogCase{"WrapWithSkillsIgnoresItems",
                         R"({"items":[{"id":"i","displayName":"I"}],"skills":[{"id":"s","displayName":"S"}]})",
                         {skill("s", "S")}},
        SkillCatalogCase{"WrapWithForeignKeysYieldsNothing", R"({"skills":[{"Id":"s","name":"S"}]})", {}},
        SkillCatalogCase{"LenientFirstPresentKeyDecides",
                         R"([{"Id":"x","id":5},{"id":"x","displayName":3,"name":"Y"},{"Id":"y","name":"Why"}])",
                         {skill("x", "x"), skill("y", "Why")}},
        SkillCatalogCase{
            "LenientArchetypeTakesLow32Bits",
            R"([{"id":"a","archetypeId":4294967297},{"id":"b","archetypeId":3.0},{"id":"c","ArchetypeId":-2}])",
            {skill("a", "a", std::nullopt, std::nullopt, std::nullopt, 1), skill("b", "b"),
             skill("c", "c", std::nullopt, std::nullopt, std::nullopt, -2)}},
        SkillCatalogCase{"LenientClassNamesKeepOnlyTexts",
                         R"([{"id":"a","classNames":[1,"K",null]},{"id":"b","ClassNames":[1]},{"id":""},7])",
                         {skill("a", "a", std::nullopt, std::nullopt, std::vector<std::string>{"K"}), skill("b", "b")}},
        SkillCatalogCase{
            "StrictRepeatedKeyFallsBackToLenient", R"([{"id":"a","id":"b","displayName":"D"}])", {skill("a", "D")}},
        SkillCatalogCase{"ByteOrderMarkIsUnreadable", "\xEF\xBB\xBF[{\"id\":\"a\",\"displayName\":\"A\"}]", {}},
        SkillCatalogCase{"TrailingGarbageIsUnreadable", R"([{"id":"a","displayName":"A"}] x)", {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Status catalogs have no lenient reading: "q" lacks a displayName, so even the good entry "p" is
// lost. In the array form the trailing fields may be left out, and isDebuff is then false.
TEST(StatusCatalogReadingTest, OneBadEntrySpoilsTheFile) {
    EXPECT_EQ(read_status_catalog(R"([{"id":"p","displayName":"P"},{"id":"q"}])"), std::nullopt);
    const auto read =
        read_status_catalog(R"([{"id":"p","displayName":"P","spriteId":null,"isDebuff":true},["q","Q"]])");
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, (std::vector<StatusInfo>{StatusInfo{"p", "P", std::nullopt, true},
                                              StatusInfo{"q", "Q", std::nullopt, false}}));
}

class SpriteCatalogTest : public SpriteStoreFixture {};

// Each entry is reachable by two keys, so entries can collide: "A-1" yields "a-1" and "a1", and
// the later entry "a1" holds the shared key. The skills list still keeps all four.
TEST_F(SpriteCatalogTest, IdMapsHoldLowerCasedAndNormalizedIds) {
    set_skill_catalog(R"([{"id":"Ice Bolt","displayName":"first"},{"id":"IceBolt","displayName":"second"},
                          {"id":"A-1","displayName":"third"},{"id":"a1","displayName":"fourth"}])");
    set_status_catalog(R"([{"id":"Bleed-Out","displayName":"Bleeding"}])");
    init();
    {
        // The guard ends with this block, so the domain lookups below run while the test no longer
        // holds the store's lock.
        auto store = store_.lock();
        EXPECT_EQ(store->skills.size(), 4u);
        EXPECT_EQ(store->skill_by_id.at("ice bolt").displayName, "first");
        EXPECT_EQ(store->skill_by_id.at("icebolt").displayName, "second");
        EXPECT_EQ(store->skill_by_id.at("a1").displayName, "fourth");
        EXPECT_EQ(store->skill_by_id.at("a-1").displayName, "third");
    }
    EXPECT_EQ(domain::skill_entry_by_id("ICE BOLT")->displayName, "first");
    EXPECT_EQ(domain::skill_entry_by_id("Ice_Bolt")->displayName, "second");  // by the normalized id
    // "bleed out!" and "Bleed-Out" both normalize to "bleedout". A mere beginning such as "bleed"
    // does not match.
    EXPECT_TRUE(domain::is_known_status("bleed out!"));
    EXPECT_FALSE(domain::is_known_status("bleed"));
}

// The root and the catalogs are chosen separately. The resource folder has no sprites, so the root
// is found beside the executable, yet both catalogs there are passed over: one is empty, the other
// has an entry without a displayName.
TEST(SpriteCatalogCandidatesTest, UnusableCatalogsPassToTheResourceFolder) {
    TempDir temp;
    SpriteStoreLock store;
    // init_sprite_store_from takes no store, so this object makes the local one current. Declared
    // after the store, it is destroyed first.
    ScopedSpriteStore scoped(store);
    const auto bin = temp.path() / "bin";
    std::filesystem::create_directories(bin / "resources" / "sprites");
    write_file(bin / "resources" / "skill-catalog.json", "[]");
    write_file(bin / "resources" / "status-catalog.json", R"([{"id":"p"}])");
    const auto resources = temp.path() / "res";
    write_file(resources / "skill-catalog.json", R"([{"id":"s","displayName":"S"}])");
    write_file(resources / "status-catalog.json", R"([{"id":"p","displayName":"P"}])");

    init_sprite_store_from({resources, bin / "lumenreach-pm"});
    auto locked = store.lock();
    EXPECT_EQ(locked->root, bin / "resources" / "sprites");
    ASSERT_EQ(locked->skills.size(), 1u);
    EXPECT_EQ(locked->skills[0].id, "s");
    EXPECT_TRUE(locked->status_by_id.contains("p"));
}

// The image and the catalog on disk are valid, so the empty answers come from the poisoning alone.
// Resolving a skill still gives a result, with the id as its name and no sprite.
TEST(SpritePoisonTest, PoisonedStoreIsLeftAloneAndFindsNothing) {
    TempDir temp;
    write_file(temp.path() / "sprites" / "fireball.png", "x");
    write_file(temp.path() / "skill-catalog.json", R"([{"id":"Fireball","displayName":"Fire","spriteId":"fireball"}])");
    SpriteStoreLock store;
    ScopedSpriteStore scoped(store);
    install_sprite_store_access();
    store.mark_poisoned();
    init_sprite_store_from({temp.path(), std::nullopt});

    EXPECT_TRUE(store.lock()->files.empty());
    EXPECT_EQ(domain::skill_entry_by_id("Fireball"), std::nullopt);
    EXPECT_FALSE(domain::is_known_status("Fireball"));
    EXPECT_EQ(domain::resolve_skill_sprite("Fireball"), (SkillSpriteInfo{"Fireball", std::nullopt}));
    EXPECT_EQ(resolve_sprite_url("fireball"), std::nullopt);
    EXPECT_EQ(sprites_resolve_class(0), std::nullopt);
    EXPECT_TRUE(sprites_list_skills().empty());
}

// Bytes outside ASCII are dropped, not transliterated, so "Ü" vanishes and "mlaut" remains. A key
// of separators alone normalizes to an empty text.
TEST(SpriteNormalizeTest, KeepsAsciiLettersAndDigitsOnly) {
    EXPECT_EQ(normalize_sprite_key("Fire Ball_2"), "fireball2");
    EXPECT_EQ(normalize_sprite_key("Ümlaut-Ω-9"), "mlaut9");
    EXPECT_EQ(normalize_sprite_key(" -_ "), "");
}

}  // namespace test_sprite_store
}  // namespace lrpm::desktop
