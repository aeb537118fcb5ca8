#pragma once
// The two shapes in which agents keep memories, as text operations.
//
// Appended memory: one main file plus a folder of small Markdown entries is carried as one
// artifact whose content is the main file with the entries' new lines appended after one empty
// line; the appended lines are taken out again before the main file is written back.
//
// Project sections: an agent with a single memory file for everything receives each project's
// memory as a marked block
//   <!-- torvelin:project-memory:ID -->
//   ## Project: NAME
//
//   BODY
//   <!-- /torvelin:project-memory:ID -->
// and every such block is removed before the file is imported as the global memory. The ID is the
// block's key and may hold any character but a line break (project IDs can hold spaces); a line
// break in an ID is written, and compared, as a space.
//
// Instructions block: an agent that loads only its own file receives the user's instructions
// to all agents as one marked block in it
//   <!-- torvelin:instructions -->
//   ## Your instructions, kept in step with your other agents
//
//   BODY
//   <!-- /torvelin:instructions -->
// beside the text the agent (or the user) keeps there for that agent alone, which the block's
// writes and reads never touch.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentfile/agentfile.h"

namespace torvelin::adapter {

// base with every non-blank line of bodies that base does not already hold (compared trimmed;
// each line once) appended after one empty line, trailing blanks of the appended lines removed.
// Nothing new: base unchanged.
std::string ComposeAppendedMemory(std::string_view base, const std::vector<std::string>& bodies);

// The inverse: text without the lines that occur (trimmed) in bodies and without the blank lines
// that the removal leaves behind; trailing blanks removed and one final line feed added when
// anything is left.
std::string StripAppendedMemory(std::string_view text, const std::vector<std::string>& bodies);

// The contents of the folder's entries that are not folders, whose extension is exactly ".md" and
// whose name is not excluded, in byte order of their names. An unlistable folder gives none; an
// unreadable file is left out, and so is one that agentfile refuses at place (its own folder
// without links by default), text that is not valid UTF-8 included.
std::vector<std::string> ReadMarkdownDir(const std::string& folder,
                                         const std::vector<std::string>& excluded,
                                         const agentfile::Place& place = {});

// text with the first section keyed id replaced by a fresh block, or, when it has none, the block
// appended after one empty line (alone when text is blank).
std::string UpsertProjectSection(std::string_view text, std::string_view id, std::string_view name,
                                 std::string_view body);

// text followed by every project section of file, in file's order, each after one empty line:
// the global memory written back into a shared file without losing the projects' sections in it.
// A file without sections gives text unchanged.
std::string KeepProjectSections(std::string_view text, std::string_view file);

// text with its first instructions block replaced by a block holding body, or, when it has none,
// the block appended after one empty line (alone when text is blank). Every byte outside the
// block is kept; body is kept byte for byte, with a final line feed added when it has none.
// nullopt when body holds the block's closing marker.
std::optional<std::string> UpsertInstructionsBlock(std::string_view text, std::string_view body);

// The body of text's first instructions block: what lies between its heading (with the empty
// line after it) and its closing marker, byte for byte; a heading the reader edited or removed
// is body. nullopt when text has no whole block.
std::optional<std::string> InstructionsBlockBody(std::string_view text);

// text without any project section, runs of empty lines left behind squeezed to one, and one
// final line feed (a text of sections alone becomes empty).
std::string StripProjectSections(std::string_view text);

}  // namespace torvelin::adapter
