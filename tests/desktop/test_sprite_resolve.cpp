/*
 * Tests how a requested name becomes a sprite URL: the name is trimmed and stripped of its ending,
 * looked up among the files, and if needed followed through the skill and status catalogs. Fixture
 * tests put files and catalogs in place first, then call init(), then resolve. Class ids take a
 * second path, through an ordered list of candidate names in which the first one with a file wins.
 * The spelling in the URL comes from the name that matched, not from the file on disk.
 */
#include <gtest/gtest.h>

#include "desktop/sprite_resolve.hpp"
#include "desktop_fixture.hpp"
#include "domain/sprite_lookups.hpp"

namespace lrpm::desktop {
namespace test_sprite_resolve {

using testing::SpriteStoreFixture;

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class SpriteResolveTest : public SpriteStoreFixture {};

TEST(SpriteUrlTest, OnlyBlanksAreEscaped) {
    // A percent or question mark in a name goes into the URL as it is.
    EXPECT_EQ(sprite_url("Ice Bolt"), "http://qzsprites.localhost/Ice%20Bolt.png");
    EXPECT_EQ(sprite_url("a%b?c"), "http://qzsprites.localhost/a%b?c.png");
}

TEST_F(SpriteResolveTest, TrimsAndStripsPngEndingsKeepingTheCase) {
    add_png("Fire_Ball.PNG");
    add_png("x.png");
    init();
    EXPECT_EQ(resolve_sprite_url("  Fire_Ball.png \t"), "http://qzsprites.localhost/Fire_Ball.png");
    // A lower-case ending is removed as often as it occurs, so both go and "x" is left.
    EXPECT_EQ(resolve_sprite_url("x.png.png"), "http://qzsprites.localhost/x.png");
    EXPECT_EQ(resolve_sprite_url("x.png.PNG"), std::nullopt);  // looks up x.png
    // Endings in mixed case are not stripped, so the whole text is the key and no file has it. The
    // next two inputs have nothing left to look up.
    EXPECT_EQ(resolve_sprite_url("x.Png"), std::nullopt);
    EXPECT_EQ(resolve_sprite_url(".png"), std::nullopt);
    EXPECT_EQ(resolve_sprite_url("   "), std::nullopt);
}

TEST_F(SpriteResolveTest, NormalizedKeyOrBlankKey) {
    add_png("icebolt.png");
    init();
    // The lookup falls back to a key in lower case without blanks, and the URL then carries that
    // key instead of the name asked for.
    EXPECT_EQ(resolve_sprite_url("Ice Bolt"), "http://qzsprites.localhost/icebolt.png");
}

TEST_F(SpriteResolveTest, FileNamedWithABlankKeepsTheBlankEscaped) {
    add_png("ice bolt.png");
    init();
    EXPECT_EQ(resolve_sprite_url("Ice Bolt"), "http://qzsprites.localhost/Ice%20Bolt.png");
}

TEST_F(SpriteResolveTest, OnlyTheFirstSkillWithTheSpriteIdLeadsToItsStatusSprite) {
    add_png("burning.png");
    // Scorch and Burn share the sprite id "S". The search stops at Scorch, which has no status
    // record, and does not go on to Burn, which has one.
    set_skill_catalog(R"([{"id":"Scorch","displayName":"Scorch","spriteId":"S"},
                          {"id":"Burn","displayName":"Burn","spriteId":"S"},
                          {"id":"Flare","displayName":"Flare","spriteId":"F"}])");
    set_status_catalog(R"([{"id":"Burn","displayName":"Burning","spriteId":"Burning"},
                           {"id":"Flare","displayName":"Flaring","spriteId":"burning"}])");
    init();
    EXPECT_EQ(resolve_sprite_url("s"), std::nullopt);  // Scorch has no status record
    // Leads from sprite id F to the skill Flare, then to the status with the same id and its
    // sprite "burning". The next lookup ends at the same file but shows "Burning", because that is
    // how the other status record spells it.
    EXPECT_EQ(resolve_sprite_url("F"), "http://qzsprites.localhost/burning.png");
    EXPECT_EQ(resolve_sprite_url("BURN"), "http://qzsprites.localhost/Burning.png");  // the status itself
}

TEST_F(SpriteResolveTest, SkillNamesAndSpritesComeFromBothCatalogs) {
    add_png("poisoned.png");
    set_skill_catalog(R"([{"id":"Venom","displayName":"Venom Strike","spriteId":"venom"},
                          {"id":"Slash","displayName":"Slash","spriteId":"slash"}])");
    set_status_catalog(R"([{"id":"Venom","displayName":"Poisoned","spriteId":"poisoned"},
                           {"id":"Stun","displayName":"Stunned","spriteId":"stun"}])");
    init();
    using Info = SkillSpriteInfo;
    // The name comes from the skill, but the status's sprite wins over the skill's own "venom".
    EXPECT_EQ(domain::resolve_skill_sprite("Venom"), (Info{"Venom Strike", "poisoned"}));
    EXPECT_EQ(domain::resolve_skill_sprite("stun"), (Info{"Stunned", "stun"}));  // no file: still the status's
    EXPECT_EQ(domain::resolve_skill_sprite("slash"), (Info{"Slash", "slash"}));
    // An unknown id comes back as its own display name, with no sprite.
    EXPECT_EQ(domain::resolve_skill_sprite("Nothing"), (Info{"Nothing", std::nullopt}));
    EXPECT_EQ(skill_sprite_info_json(Info{"Nothing", std::nullopt}).dump(),
              R"({"displayName":"Nothing","spriteId":null})");
}

// The names come from the compiled-in sample class table.
TEST(ClassSpriteIdTest, CandidatesFollowTheClassTable) {
    using List = std::vector<std::string>;
    // The usual order is the class- name, the -2 variants and the bare name. A class may put a
    // preferred sprite in front, such as "priest" for 13 or "class-knight-2" for 10; that name is
    // then not repeated later. Names of two words are listed both with and without the hyphen.
    EXPECT_EQ(class_sprite_id(-1), (List{"class-novice", "novice-2", "class-novice-2", "novice"}));
    EXPECT_EQ(class_sprite_id(0), (List{"class-warrior", "warrior-2", "class-warrior-2", "warrior"}));
    EXPECT_EQ(class_sprite_id(11), (List{"runeweaver", "class-rune-weaver", "class-runeweaver", "runeweaver-2",
                                         "class-rune-weaver-2", "rune-weaver"}));
    EXPECT_EQ(class_sprite_id(10), (List{"class-knight-2", "class-knight", "knight-2", "knight"}));
    EXPECT_EQ(class_sprite_id(13), (List{"priest", "class-priest", "priest-2", "class-priest-2"}));
    EXPECT_EQ(class_sprite_id(25), (List{"paladin", "class-templar", "templar-2", "class-templar-2", "templar"}));
    EXPECT_EQ(class_sprite_id(28), (List{"runeweaver", "class-rune-master", "runemaster", "class-runemaster",
                                         "runemaster-2", "class-rune-master-2", "rune-master"}));
    EXPECT_EQ(class_sprite_id(30), (List{"class-inquisitor", "inquisitor", "inquisitor-2", "class-inquisitor-2"}));
    // Ids without a class give an empty list, not the novice sprites of -1.
    for (int32_t none : {7, 8, 9, 32, -2}) EXPECT_TRUE(class_sprite_id(none).empty()) << none;
    EXPECT_TRUE(class_sprite_id(std::nullopt).empty());
}

TEST_F(SpriteResolveTest, ClassSpriteIsTheFirstCandidateWithAFile) {
    add_png("warrior.png");
    add_png("class-warrior-2.png");
    add_png("classmage.png");
    init();
    // The first two candidates, class-warrior and warrior-2, have no file. The third has one and
    // beats warrior.png, which comes later in the list.
    EXPECT_EQ(sprites_resolve_class(0), "http://qzsprites.localhost/class-warrior-2.png");
    // No candidate has a file: the first one still gets its normalized try.
    EXPECT_EQ(sprites_resolve_class(1), "http://qzsprites.localhost/classmage.png");
    // Class 2 has candidates but none of them has a file; class 8 has no candidates at all. Both
    // end without a URL.
    EXPECT_EQ(sprites_resolve_class(2), std::nullopt);
    EXPECT_EQ(sprites_resolve_class(8), std::nullopt);
}

TEST_F(SpriteResolveTest, ListsTheSkillCatalogInFileOrderWithEveryKey) {
    // "b" stands before "a" to show that nothing is sorted. Fields missing from the catalog still
    // appear in the output, as null.
    set_skill_catalog(R"([{"id":"b","displayName":"B","classNames":["X","Y"],"archetypeId":3},
                          {"id":"a","displayName":"A","spriteId":"s","className":"K"}])");
    init();
    EXPECT_EQ(
        sprites_list_skills().dump(),
        R"([{"id":"b","displayName":"B","spriteId":null,"className":null,"classNames":["X","Y"],"archetypeId":3},)"
        R"({"id":"a","displayName":"A","spriteId":"s","className":"K","classNames":null,"archetypeId":null}])");
}

}  // namespace test_sprite_resolve
}  // namespace lrpm::desktop
