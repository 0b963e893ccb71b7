#include "picture/readers/snapshot_reader.h"

void read_all(int fd, SnapshotReader &reader)
{
    LineSource source(fd);
    // The reader outlives the source (and an InputError may leave it
    // holding lines there): it lets go of the source on every way out.
    struct Attached {
        SnapshotReader &reader;
        ~Attached() { reader.attach(nullptr); }
    } attached{reader};
    reader.attach(&source);
    std::string_view line;
    while (source.next(line)) {
        try {
            reader.line(line, source.number());
        } catch (const InputError &e) {
            if (!source.last_line_cut()) {
                throw;
            }
            throw InputError(e.line(), std::string(e.what()) + "; the input ends in this line, without its "
                                                                "newline: cut short?");
        }
    }
    if (source.last_line_cut() && reader.inside_stack()) {
        throw InputError(source.number(), "the input ends inside a stack, in a line without its newline: cut short?");
    }
    reader.finish();
}
