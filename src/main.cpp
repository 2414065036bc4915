/*
 * Hands the command line to commands::Main, whose result becomes the exit status.
 */
#include "commands/commands.h"

int main(int argc, char** argv) {
    return tally::commands::Main(argc, argv);
}
