// Placeholder until the API schemas exist.
