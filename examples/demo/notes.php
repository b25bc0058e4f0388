<?php
// A file the browser offers to save instead of showing.
header('Content-Type: text/plain; charset=utf-8');
header('Content-Disposition: attachment; filename="kestrune-demo-notes.txt"');
echo "Notes from the Kestrune demo publication.\n";
echo "Saved on " . date('Y-m-d H:i:s') . ".\n";
