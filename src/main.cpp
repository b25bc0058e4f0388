// The shell's program entry. The main routine grows with the runtime; for now it only starts.
int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return 0;
}
