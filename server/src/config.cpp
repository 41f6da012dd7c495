// Configuration: filled in next.
